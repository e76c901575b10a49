#include "TestHelpers.h"
#include "velk-controller/ShellProcess.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using velkcontroller::ShellProcess;
using testsupport::waitFor;

namespace {

std::atomic<int> groupSignals{0};
std::atomic<int> groupSignalsAfterReaping{0};

} // namespace

// Stands in for the C library's kill in this executable. A group is signalled by the id of its
// leader, one of our children: once that child is reaped, its id is free for another process and
// its group, and waitid no longer knows it.
extern "C" int kill(pid_t pid, int signal)
{
    if (pid < -1) {
        ++groupSignals;
        siginfo_t info{};
        const int savedErrno = errno;
        if (::waitid(P_PID, static_cast<id_t>(-pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
            ++groupSignalsAfterReaping;
        }
        errno = savedErrno;
    }
    return static_cast<int>(::syscall(SYS_kill, pid, signal));
}

namespace {

class ShellProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        groupSignals = 0;
        groupSignalsAfterReaping = 0;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(ShellProcessTest, TerminateEndsWhatOutlivesTheShellBeforeReapingIt)
{
    const QString pidFile = m_dir.filePath("stubborn.pid");
    ShellProcess process;
    // The shell ends on SIGTERM; its child ignores it and must still go.
    ASSERT_TRUE(process.start("(trap '' TERM; exec sleep 300) & echo $! > " + pidFile + "; wait",
                              ShellProcess::environmentEntries(QProcessEnvironment::systemEnvironment())));
    ASSERT_TRUE(waitFor([&pidFile] { return testsupport::readFile(pidFile).endsWith('\n'); }));
    const pid_t stubborn = testsupport::readFile(pidFile).trimmed().toInt();
    ASSERT_GT(stubborn, 0);

    process.terminate(200);
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(waitFor([stubborn] { return !testsupport::isProcessAlive(stubborn); }));
    EXPECT_GE(groupSignals, 2);
    EXPECT_EQ(groupSignalsAfterReaping, 0);
}

TEST_F(ShellProcessTest, AReapedShellsGroupIsNeverSignalled)
{
    ShellProcess process;
    ASSERT_TRUE(process.start("exit 0", ShellProcess::environmentEntries(QProcessEnvironment::systemEnvironment())));
    ASSERT_TRUE(process.waitForFinished(10000));
    process.signalGroup(SIGKILL);
    process.terminate(0);
    EXPECT_EQ(groupSignals, 0);
    EXPECT_EQ(groupSignalsAfterReaping, 0);
}
