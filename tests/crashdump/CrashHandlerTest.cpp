/*
 * Tests the crash handler from outside the test process. Each case launches a helper program with
 * a mode and dump directories, checks how it ended, then reads the single dump back with the
 * stackwalk tool to check the crash reason and the crashed thread. run collects the exit status,
 * the code and the standard output. onlyDumpIn requires exactly one GUID-named .dmp file.
 * DumpCallback is also called directly to see which outcomes leave a crash handled.
 */
#include "crashdump/CrashHandler.h"

#include "CrashHandler_nix.h"

#include <client/linux/handler/minidump_descriptor.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

namespace {

// Generous: a crashing process writes its dump in well under a second.
constexpr int processTimeoutMs = 60000;

struct Finished
{
    QProcess::ExitStatus status;
    int code; // the signal number for CrashExit
    QString output;
};

Finished run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // Standard error is discarded, so output holds only what the program prints on standard
    // output.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    // A timeout is recorded without stopping the test, and whatever status the process has is
    // still returned.
    EXPECT_TRUE(process.waitForFinished(processTimeoutMs)) << program.toStdString() << " did not finish";
    return {process.exitStatus(), process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

QStringList entriesOf(const QString& directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Checks that `directory` holds exactly one dump, named by a GUID, and returns its path.
QString onlyDumpIn(const QString& directory)
{
    // Static, so the pattern is compiled once for all calls.
    static const QRegularExpression guidName(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{8}-[0-9a-f]{8}\\.dmp$"));
    const QStringList entries = entriesOf(directory);
    EXPECT_EQ(entries.size(), 1) << entries.join(QLatin1Char(' ')).toStdString();
    // An empty result lets the caller's ASSERT_FALSE stop the case before it reads a dump.
    if (entries.size() != 1) {
        return {};
    }
    EXPECT_TRUE(guidName.match(entries.front()).hasMatch()) << entries.front().toStdString();
    return QDir(directory).filePath(entries.front());
}

// The reader's report of a dump; empty when it cannot read the dump.
QString stackwalk(const QString& dump)
{
    const Finished reader = run(QStringLiteral(VELK_MINIDUMP_STACKWALK), {dump});
    EXPECT_EQ(reader.status, QProcess::NormalExit);
    EXPECT_EQ(reader.code, 0);
    return reader.output;
}

} // namespace

TEST(CrashHandler, FatalSignalWritesOneDumpIntoTheFirstDirectory)
{
    struct Case
    {
        const char* name;
        const char* mode;
        int signal;
        const char* crashReason;
        const char* crashedThread;
    };
    // In "second-init" the helper initialises twice, the second time with otherDumps, yet the dump
    // must still land in the first directory. "abort-thread" expects thread 1 as the crashed one.
    const Case cases[] = {
        {"segmentation fault on the main thread", "segv-main", SIGSEGV, "SIGSEGV", "Thread 0 (crashed)"},
        {"abort on a second thread", "abort-thread", SIGABRT, "SIGABRT", "Thread 1 (crashed)"},
        {"second init with another directory", "second-init", SIGSEGV, "SIGSEGV", "Thread 0 (crashed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dumps;
        QTemporaryDir otherDumps;
        ASSERT_TRUE(dumps.isValid() && otherDumps.isValid());

        const Finished helper =
            run(QStringLiteral(VELK_CRASH_HELPER), {QLatin1String(c.mode), dumps.path(), otherDumps.path()});
        // The crash is handled, then goes on to kill the process with its own signal.
        EXPECT_EQ(helper.status, QProcess::CrashExit);
        EXPECT_EQ(helper.code, c.signal);

        // No dump may appear in the directory given to a later init.
        EXPECT_TRUE(entriesOf(otherDumps.path()).isEmpty());
        const QString dump = onlyDumpIn(dumps.path());
        ASSERT_FALSE(dump.isEmpty());
        const QString report = stackwalk(dump);
        EXPECT_TRUE(report.contains(QStringLiteral("Crash reason:  ") + QLatin1String(c.crashReason)))
            << report.left(2000).toStdString();
        EXPECT_TRUE(report.contains(QLatin1String(c.crashedThread))) << report.left(2000).toStdString();
    }
}

TEST(CrashHandler, WriteMinidumpWritesADumpAndTheProcessGoesOn)
{
    QTemporaryDir dumps;
    ASSERT_TRUE(dumps.isValid());

    const Finished helper = run(QStringLiteral(VELK_CRASH_HELPER), {QStringLiteral("write-dump"), dumps.path()});
    EXPECT_EQ(helper.status, QProcess::NormalExit);
    EXPECT_EQ(helper.code, 0);

    const QString dump = onlyDumpIn(dumps.path());
    ASSERT_FALSE(dump.isEmpty());
    // DUMP_REQUESTED marks a dump taken on request while the process keeps running, not after a
    // crash.
    EXPECT_TRUE(stackwalk(dump).contains(QStringLiteral("Crash reason:  DUMP_REQUESTED")));
}

// This test process never calls init.
TEST(CrashHandler, WriteMinidumpBeforeInitWritesNothing)
{
    // Without init there is no handler to write with, so the call reports failure.
    EXPECT_FALSE(crashdump::CrashHandler::instance()->writeMinidump());
}

// DumpCallback must return false, leaving the crash unhandled, only when the dump failed and
// reporting to the system is on; every other combination counts as handled.
TEST(DumpCallback, CrashIsUnhandledOnlyWhenTheDumpFailedAndReportingIsOn)
{
    struct Case
    {
        bool success;
        bool reportToSystem;
        bool handled;
    };
    const Case cases[] = {
        {false, false, true},
        {false, true, false},
        {true, false, true},
        {true, true, true},
    };
    QTemporaryDir dumps;
    const google_breakpad::MinidumpDescriptor descriptor(dumps.path().toStdString());
    auto* handler = crashdump::CrashHandler::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "success " << c.success << ", report to system " << c.reportToSystem);
        handler->setReportCrashesToSystem(c.reportToSystem);
        // No context pointer is passed; only the success flag and the reporting setting decide the
        // result.
        EXPECT_EQ(crashdump::DumpCallback(descriptor, nullptr, c.success), c.handled);
    }
    // Turns reporting off again so later tests in this process do not inherit the last case's
    // setting.
    handler->setReportCrashesToSystem(false);
}
