/*
 * Tests ShellProcess, which runs a command through a shell, signals its process group and reports
 * endings as QProcess would. The executable replaces the C library's kill with a counting wrapper.
 * This lets the tests see how often a group was signalled, and whether any group was signalled
 * after its leader, the shell, had been reaped. SetUp zeroes both counters before each test.
 */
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

using testsupport::waitFor;
using velkcontroller::ShellProcess;

namespace {

// Counts calls to kill with an id below -1, each of which names a process group.
std::atomic<int> groupSignals{0};
// Counts those group signals whose leader waitid no longer knows as a child, that is, one already
// reaped.
std::atomic<int> groupSignalsAfterReaping{0};

// The test's own environment, converted to the entries that start takes.
ShellProcess::Environment systemEnvironment()
{
    return ShellProcess::environmentEntries(QProcessEnvironment::systemEnvironment());
}

} // namespace

// Stands in for the C library's kill in this executable. A group is signalled by the id of its
// leader, one of our children: once that child is reaped, its id is free for another process and
// its group, and waitid no longer knows it.
extern "C" int kill(pid_t pid, int signal)
{
    // Only group signals are probed. Single pids and -1 go straight to the system call.
    if (pid < -1) {
        ++groupSignals;
        siginfo_t info{};
        // errno is kept so the waitid probe cannot change the value the caller sees.
        const int savedErrno = errno;
        // WNOWAIT with WNOHANG only looks, leaving a finished child unreaped. ECHILD means no such
        // child remains.
        if (::waitid(P_PID, static_cast<id_t>(-pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
            ++groupSignalsAfterReaping;
        }
        errno = savedErrno;
    }
    // The raw system call is used because calling kill here would call this function again.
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

    // Holds the pid files, and serves as the empty PATH in the start-failure test.
    QTemporaryDir m_dir;
};

} // namespace

// The shell dies on SIGTERM while its background child ignores it. terminate(200) must still end
// that child, with at least two group signals and none after the shell was reaped, since a freed
// group id could name another process.
TEST_F(ShellProcessTest, TerminateEndsWhatOutlivesTheShellBeforeReapingIt)
{
    const QString pidFile = m_dir.filePath("stubborn.pid");
    ShellProcess process;
    // The shell ends on SIGTERM; its child ignores it and must still go.
    ASSERT_TRUE(process.start("(trap '' TERM; exec sleep 300) & echo $! > " + pidFile + "; wait", systemEnvironment()));
    // echo writes the newline last, so a pid file ending in one holds the whole number.
    ASSERT_TRUE(waitFor([&pidFile] { return testsupport::readFile(pidFile).endsWith('\n'); }));
    const pid_t stubborn = testsupport::readFile(pidFile).trimmed().toInt();
    ASSERT_GT(stubborn, 0);

    process.terminate(200);
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(waitFor([stubborn] { return !testsupport::isProcessAlive(stubborn); }));
    EXPECT_GE(groupSignals, 2);
    EXPECT_EQ(groupSignalsAfterReaping, 0);
}

// Once waitForFinished has reaped the shell, neither signalGroup nor terminate may signal its
// group.
TEST_F(ShellProcessTest, AReapedShellsGroupIsNeverSignalled)
{
    ShellProcess process;
    ASSERT_TRUE(process.start("exit 0", systemEnvironment()));
    ASSERT_TRUE(process.waitForFinished(10000));
    process.signalGroup(SIGKILL);
    process.terminate(0);
    EXPECT_EQ(groupSignals, 0);
    EXPECT_EQ(groupSignalsAfterReaping, 0);
}

// A death by signal is reported as CrashExit with the signal number as exit code and Crashed as
// error. A normal end is reported as NormalExit, its status and UnknownError. Standard output and
// standard error are kept apart.
TEST_F(ShellProcessTest, EndsAsQProcessReportsThem)
{
    struct Case
    {
        const char* name;
        QString command;
        QProcess::ExitStatus status;
        int code;
        QProcess::ProcessError error;
        QByteArray output;
        QByteArray errorOutput;
    };
    const QByteArray large(200000, 'x'); // more than a pipe holds: read while the command runs
    const Case cases[] = {
        {"exit code", "exit 3", QProcess::NormalExit, 3, QProcess::UnknownError, "", ""},
        {"both outputs apart", "printf out; printf err >&2; printf more", QProcess::NormalExit, 0,
         QProcess::UnknownError, "outmore", "err"},
        {"environment", "printf %s \"$VELK_TEST_VALUE\"", QProcess::NormalExit, 0, QProcess::UnknownError, "a b", ""},
        {"large output", "head -c 200000 /dev/zero | tr '\\0' x", QProcess::NormalExit, 0, QProcess::UnknownError,
         large, ""},
        {"output before a signal", "printf partial; kill -TERM $$", QProcess::CrashExit, SIGTERM, QProcess::Crashed,
         "partial", ""},
        {"SIGKILL", "kill -KILL $$", QProcess::CrashExit, SIGKILL, QProcess::Crashed, "", ""},
        {"SIGPIPE at its default", "yes | head -c 3", QProcess::NormalExit, 0, QProcess::UnknownError, "y\ny", ""},
    };
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELK_TEST_VALUE", "a b");
    // As in the service, where the HTTP library ignores SIGPIPE: a command must still see the default.
    const auto previousSigpipe = std::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellProcess process;
        ASSERT_TRUE(process.start(c.command, ShellProcess::environmentEntries(environment)));
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_FALSE(process.isRunning());
        EXPECT_EQ(process.exitStatus(), c.status);
        EXPECT_EQ(process.exitCode(), c.code);
        EXPECT_EQ(process.error(), c.error);
        EXPECT_EQ(process.readAllStandardOutput(), c.output);
        EXPECT_EQ(process.readAllStandardError(), c.errorOutput);
    }
    std::signal(SIGPIPE, previousSigpipe);
}

// With PATH set to the empty temporary directory no shell is found. start returns false and
// reports FailedToStart with the errno text. Waiting, the exit status and terminate then behave as
// for a process that never ran, and no group is signalled.
TEST_F(ShellProcessTest, AShellThatCannotStartSaysWhy)
{
    // The shell is looked up on the service's own PATH.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", m_dir.path().toUtf8());
    ShellProcess process;
    const bool started = process.start("true", systemEnvironment());
    // PATH is put back at once, before any expectation can end the test.
    qputenv("PATH", path);

    EXPECT_FALSE(started);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.error(), QProcess::FailedToStart);
    EXPECT_EQ(process.errorString(), "No such file or directory");
    EXPECT_TRUE(process.waitForFinished(0)); // nothing to wait for
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    process.terminate(0);
    EXPECT_EQ(groupSignals, 0);
}

// A wait that times out leaves the shell running and sets no error. terminate then ends the shell
// by SIGTERM, reported as a crash with exit code SIGTERM, and the backgrounded sleep ends with it.
TEST_F(ShellProcessTest, AWaitThatTimesOutLeavesItRunningUntilTerminated)
{
    const QString pidFile = m_dir.filePath("child.pid");
    ShellProcess process;
    ASSERT_TRUE(process.start("sleep 300 & echo $! > " + pidFile + "; wait", systemEnvironment()));
    ASSERT_TRUE(waitFor([&pidFile] { return testsupport::readFile(pidFile).endsWith('\n'); }));
    const pid_t child = testsupport::readFile(pidFile).trimmed().toInt();
    ASSERT_GT(child, 0);

    EXPECT_FALSE(process.waitForFinished(100));
    EXPECT_TRUE(process.isRunning());
    EXPECT_EQ(process.error(), QProcess::UnknownError); // a wait that sees no end is no error

    process.terminate(10000);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(process.exitCode(), SIGTERM);
    EXPECT_EQ(process.error(), QProcess::Crashed);
    EXPECT_TRUE(waitFor([child] { return !testsupport::isProcessAlive(child); }));
    EXPECT_EQ(groupSignalsAfterReaping, 0);
}
