/*
 * Exercises CommandsHandler's command runner through CommandsHandlerTestAccess. It covers how
 * $$name placeholders in a command line are filled from the request, the shape of the reply,
 * output caps, timeouts, cancellation, the cap on commands running at once, what a command
 * inherits from the service, and the order of rename signals. The fixture builds a handler on
 * demand, and run() sends each command as the action "test". Concurrent cases start commands on
 * std::thread workers, learn that a command has started from marker or PID files the shell writes
 * into a temporary directory, and then cancel with setBreakFlag.
 */
#include "CommandsHandlerTestAccess.h"
#include "LogCapture.h"
#include "ScopedLimit.h"
#include "TestHelpers.h"
#include "files/Descriptor.h"
#include "httpconnector/HttpException.h"
#include "velk-controller/CommandsHandler.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

using appkit::logger::SeverityLevel;
using velkcontroller::CommandsHandler;
using Action = CommandsHandler::ActionParameters;
using testsupport::base64;
using testsupport::decoded;
using testsupport::waitFor;

namespace {

class CommandsHandlerTest : public ::testing::Test
{
protected:
    // Each call replaces both the handler and its access wrapper, so the release type and default
    // timeout given here apply to every later run(). The wrapper is built from the new handler and
    // has to be rebuilt with it.
    CommandsHandler& handler(const QString& releaseType = "beta", int defaultTimeout = 60000)
    {
        velkcontroller::Preferences preferences;
        preferences.processTimeout = defaultTimeout;
        m_handler = velkcontroller::CommandsHandlerTestAccess::create(
            velkcore::ControllerGeneralSettings{"id", "name", releaseType}, preferences);
        m_access = std::make_unique<velkcontroller::CommandsHandlerTestAccess>(*m_handler);
        return *m_handler;
    }

    // A timeout of -1 leaves the limit to the handler's default processTimeout (DefaultTimeouts
    // shows -1 taking a 250 ms default), while 0 means no limit. The first call creates a handler
    // with the defaults if no test made one.
    QJsonObject run(const QString& command, const QJsonObject& request = {}, int timeout = -1)
    {
        if (!m_handler) {
            handler();
        }
        return m_access->handleCommand(Action{"test", command, timeout}, request);
    }

    std::unique_ptr<CommandsHandler> m_handler;
    std::unique_ptr<velkcontroller::CommandsHandlerTestAccess> m_access;
    // Holds the marker and PID files that shell commands write, so a test can see when a command
    // started and which child process to check.
    QTemporaryDir m_dir;
};

// Returns 0 when the file cannot be opened or holds no number, so a caller's ASSERT_GT(..., 0)
// catches a command that never wrote its PID.
qint64 readPid(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

} // namespace

// Every $$name is replaced by its value as exactly one shell word, whatever spaces, quotes or
// shell syntax it holds. With a = "1" and ab = "2", "$$ab $$a" prints [2][1], so the longer name
// is matched first rather than $$a followed by b. Filled values are not scanned again, so "it's
// $$b" stays literal.
TEST_F(CommandsHandlerTest, PlaceholdersBecomeSingleShellWords)
{
    struct Case
    {
        const char* name;
        QString command;
        QJsonObject request;
        QByteArray output;
    };
    const Case cases[] = {
        {"no placeholder", "printf '[%s]' plain", {}, "[plain]"},
        {"used twice, with a space", "printf '[%s]' $$a $$a", {{"a", "x y"}}, "[x y][x y]"},
        {"quote and placeholder text are literal", "printf '[%s]' $$a", {{"a", "it's $$b"}, {"b", "no"}}, "[it's $$b]"},
        {"shell syntax is literal",
         "printf '[%s]' $$a",
         {{"a", "; echo hi; `id` $(id) \"q\""}},
         "[; echo hi; `id` $(id) \"q\"]"},
        {"longest name wins", "printf '[%s]' $$ab $$a", {{"a", "1"}, {"ab", "2"}}, "[2][1]"},
        {"absent, null and empty vanish",
         "printf '[%s]' x $$a $$b $$c y",
         {{"b", QJsonValue::Null}, {"c", ""}},
         "[x][y]"},
        {"dollars without a word stay", "printf '[%s]' '$$ ' '$$-'", {}, "[$$ ][$$-]"},
        {"unicode letters and marks",
         QString::fromUtf8("printf '[%s]' $$\u0438\u043c\u044f $$e\u0301"),
         {{QString::fromUtf8("\u0438\u043c\u044f"), "v"}, {QString::fromUtf8("e\u0301"), "m"}},
         "[v][m]"},
        {"line breaks stay inside the word", "printf '[%s]' $$a", {{"a", "l1\nl2"}}, "[l1\nl2]"},
        {"adjacent text", "printf '[%s]' pre$$a$$b", {{"a", "1"}, {"b", "2"}}, "[pre12]"},
    };
    // One handler serves every case; run() creates it on the first pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = run(c.command, c.request);
        EXPECT_EQ(reply.value("exit_status"), "NormalExit");
        EXPECT_EQ(decoded(reply, "process_output"), c.output);
        EXPECT_EQ(decoded(reply, "error_output"), "");
    }
}

// The debug line appears only when a placeholder was filled, and it shows the value single-quoted.
// containsParams needs a word right after $$, so "$$ a" is no placeholder.
TEST_F(CommandsHandlerTest, LogsTheFilledLineOnlyWhenSomethingWasFilled)
{
    testsupport::LogCapture capture;
    run("true");
    EXPECT_FALSE(capture.contains(SeverityLevel::Debug, "Command to launch: "));
    run("true $$a", {{"a", "v"}});
    EXPECT_TRUE(capture.contains(SeverityLevel::Debug, "Command to launch: true 'v'"));
    EXPECT_TRUE(m_access->containsParams("x $$a"));
    EXPECT_FALSE(m_access->containsParams("x $$ a"));
}

// Only strings without NUL are accepted as values. A number, a boolean, an array and a string
// holding NUL are each refused before any shell starts, so no process_output is present. The
// message names the offending key through the exception tag, and a warning is logged.
TEST_F(CommandsHandlerTest, BadPlaceholderValuesGiveTheFailureReply)
{
    const QJsonObject cases[] = {
        {{"a", 5}}, {{"a", true}}, {{"a", QJsonArray{"x"}}}, {{"a", QString::fromLatin1("x\0y", 3)}}};
    for (const QJsonObject& request : cases) {
        SCOPED_TRACE(QJsonDocument(request).toJson().toStdString());
        testsupport::LogCapture capture;
        const QJsonObject reply = run("printf ran $$a", request);
        EXPECT_EQ(reply.value("exit_status"), "CrashExit");
        EXPECT_FALSE(reply.contains("process_output"));
        const QByteArray message = decoded(reply, "error_output");
        EXPECT_TRUE(message.startsWith("Unable to handle 'test' command: ")) << message.toStdString();
        EXPECT_TRUE(message.contains("[exception::json::jsonKey_*] = a")) << message.toStdString();
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "Unable to handle 'test' command: "));
    }
}

TEST_F(CommandsHandlerTest, FullReplyOfACommandThatRan)
{
    // A non-zero exit is a NormalExit carrying its code, with error type UnknownError; both output
    // fields are compared in their encoded form.
    const QJsonObject exited = run("printf out; printf err >&2; exit 3");
    EXPECT_EQ(exited, (QJsonObject{{"exit_status", "NormalExit"},
                                   {"exit_code", 3},
                                   {"error_type", "UnknownError"},
                                   {"error_output", "ZXJy"},
                                   {"process_output", "b3V0"}}));

    const QJsonObject slow = run("sleep 0.3; printf done");
    EXPECT_EQ(slow.value("error_type"), "UnknownError"); // polls that saw no end are no error
    EXPECT_EQ(decoded(slow, "process_output"), "done");

    // Here $$ has no word after it, so it is left as written and the shell expands it to its own
    // PID. The shell kills itself, and the reply gives CrashExit, error type Crashed and exit_code
    // 9, the signal that was sent.
    const QJsonObject killed = run("kill -9 $$");
    EXPECT_EQ(killed.value("exit_status"), "CrashExit");
    EXPECT_EQ(killed.value("exit_code"), 9);
    EXPECT_EQ(killed.value("error_type"), "Crashed");
}

// Output of exactly maxOutputBytes is at the cap, not past it, so the command ends normally with
// every byte kept. Standard error written after it must still be captured, which needs both
// streams read while the command runs.
TEST_F(CommandsHandlerTest, LargeOutputIsDrainedWhileTheCommandRuns)
{
    // Far more than a pipe holds, and all that is kept.
    const QJsonObject reply =
        run(QStringLiteral("head -c %1 /dev/zero; printf end >&2").arg(CommandsHandler::maxOutputBytes), {}, 60000);
    EXPECT_EQ(reply.value("exit_code"), 0);
    EXPECT_EQ(decoded(reply, "process_output").size(), CommandsHandler::maxOutputBytes);
    EXPECT_EQ(decoded(reply, "error_output"), "end");
}

// One byte over maxOutputBytes on either stream stops the command. The reply then has only
// exit_status and error_output, with no exit code, and the background sleep whose PID the shell
// saved must die as well.
TEST_F(CommandsHandlerTest, OutputPastTheCapStopsTheWholeGroup)
{
    struct Case
    {
        const char* redirection;
        const char* stream;
    };
    const Case cases[] = {{"", "output"}, {">&2", "error output"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        const QString pidFile = m_dir.filePath("sleeper.pid");
        // The sleeper would keep the shell waiting; only a stop of the group ends it.
        const QJsonObject reply = run(QStringLiteral("sleep 300 & echo $! > %1; head -c %2 /dev/zero %3; wait")
                                          .arg(pidFile)
                                          .arg(CommandsHandler::maxOutputBytes + 1)
                                          .arg(c.redirection),
                                      {}, 20000);
        EXPECT_EQ(reply, (QJsonObject{{"exit_status", "CrashExit"},
                                      {"error_output", base64(QStringLiteral("Unable to run the command: its %1 passed "
                                                                             "%2 bytes, so it was stopped")
                                                                  .arg(c.stream)
                                                                  .arg(CommandsHandler::maxOutputBytes)
                                                                  .toUtf8())}}));
        const qint64 sleeper = readPid(pidFile);
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(waitFor([sleeper] { return !testsupport::isProcessAlive(sleeper); }));
    }
}

// The test process ignores SIGPIPE only around the run and restores the previous handler right
// after. With the default restored in the child, yes is ended by the signal once head exits; with
// the ignore inherited it would see failed writes instead and could report them, and error_output
// would not be empty.
TEST_F(CommandsHandlerTest, PipelinesSeeDefaultSignalHandling)
{
    // The service ignores SIGPIPE; a command must not inherit that.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const QJsonObject reply = run("yes | head -n 1");
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(decoded(reply, "process_output"), "y\n");
    EXPECT_EQ(decoded(reply, "error_output"), "");
}

TEST_F(CommandsHandlerTest, CommandsInheritNoDescriptorOfTheService)
{
    QFile held(m_dir.filePath("held"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    // The duplicate carries no close-on-exec flag, and ASSERT_GT(..., 2) makes sure it is not a
    // standard descriptor that the command gets anyway. The listing must then be exactly 0 1 2 3,
    // so the duplicate did not reach the command.
    const int inheritable = ::dup(held.handle()); // without close-on-exec, as sockets of a library may be
    ASSERT_GT(inheritable, 2);
    const QJsonObject reply = run(QStringLiteral("ls /proc/self/fd | sort -n | tr '\\n' ' '"));
    ::close(inheritable);
    // ls itself holds one more descriptor, for the directory it lists.
    EXPECT_EQ(decoded(reply, "process_output"), "0 1 2 3 ");
}

// The release type given at construction is exported as RELEASE_TAG, and an empty one becomes
// "stable"; the rest of the service's environment, HOME here, is passed through.
TEST_F(CommandsHandlerTest, ReleaseTagInTheEnvironment)
{
    handler("beta");
    EXPECT_EQ(decoded(run("printf %s \"$RELEASE_TAG\""), "process_output"), "beta");
    EXPECT_EQ(decoded(run("printf %s \"$HOME\""), "process_output"), qgetenv("HOME"));

    handler("");
    EXPECT_EQ(decoded(run("printf %s \"$RELEASE_TAG\""), "process_output"), "stable");
}

// PATH points at an empty temporary directory, so no shell can be found. A shell that does not
// start is still reported as NormalExit with code 0; only error type FailedToStart and empty
// outputs tell it apart.
TEST_F(CommandsHandlerTest, ShellThatCannotStart)
{
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir.path()));
    const QJsonObject reply = run("true");
    qputenv("PATH", path);
    EXPECT_EQ(reply.value("exit_status"), "NormalExit");
    EXPECT_EQ(reply.value("exit_code"), 0);
    EXPECT_EQ(reply.value("error_type"), "FailedToStart");
    EXPECT_EQ(reply.value("process_output"), "");
    EXPECT_EQ(reply.value("error_output"), "");
}

// With a 300 ms limit the shell never reaches printf never, and the reply holds only the exit
// status and a message naming the limit. The grandchild started through sh -c shares the shell's
// process group, and its death shows the whole group was ended, not only the shell.
TEST_F(CommandsHandlerTest, TimeoutEndsTheWholeProcessGroup)
{
    const QString pidFile = m_dir.filePath("grandchild.pid");
    const QJsonObject reply = run("sh -c 'sleep 300' & echo $! > " + pidFile + "; sleep 300; printf never", {}, 300);
    EXPECT_EQ(reply, (QJsonObject{{"exit_status", "CrashExit"},
                                  {"error_output", base64("Process terminated by timeout (300 ms)")}}));
    const qint64 grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(waitFor([grandchild] { return !testsupport::isProcessAlive(grandchild); }));
}

// A default of 250 ms applies when the request passes -1. A request of 0 lifts any limit, so sleep
// 0.4 runs through and returns its exit code 4.
TEST_F(CommandsHandlerTest, DefaultTimeouts)
{
    handler("beta", 250);
    EXPECT_EQ(decoded(run("sleep 30", {}, -1), "error_output"), "Process terminated by timeout (250 ms)");
    EXPECT_EQ(run("sleep 0.4; exit 4", {}, 0).value("exit_code"), 4); // 0: no limit

    // A negative default ends even a command that finished within the first poll.
    handler("beta", -5);
    EXPECT_EQ(decoded(run("true"), "error_output"), "Process terminated by timeout (-5 ms)");
}

// Each command runs without a limit (timeout 0), so only the cancel can end it. The test cancels
// once both markers exist; each reply then reads as terminated by user, and each background
// sleeper dies with its group.
TEST_F(CommandsHandlerTest, CancelEndsEveryRunningCommand)
{
    CommandsHandler& service = handler();
    const QString started = m_dir.filePath("started");
    QJsonObject replies[2];
    std::thread workers[2];
    for (int i = 0; i < 2; ++i) {
        const QString marker = started + QString::number(i);
        workers[i] = std::thread(
            [this, i, marker, &replies] { replies[i] = run("sleep 300 & echo $! > " + marker + "; wait", {}, 0); });
    }
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started + "0") && QFile::exists(started + "1"); }));
    service.setBreakFlag(true);
    for (auto& worker : workers) {
        worker.join();
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].value("exit_status"), "CrashExit");
        EXPECT_EQ(decoded(replies[i], "error_output"), "Process terminated by user");
        const qint64 sleeper = readPid(started + QString::number(i));
        EXPECT_TRUE(waitFor([sleeper] { return !testsupport::isProcessAlive(sleeper); }));
    }
    // A cancel with nothing running has no effect on a later command.
    service.setBreakFlag(true);
    EXPECT_EQ(run("exit 0").value("exit_status"), "NormalExit");
}

// Six commands all start before a single setBreakFlag call. Each must still end as terminated by
// user, although a command started right after the cancel completes normally in between.
TEST_F(CommandsHandlerTest, OneCancelEndsEveryCommandStartedBeforeIt)
{
    CommandsHandler& service = handler();
    constexpr int count = 6;
    const QString started = m_dir.filePath("started");
    std::vector<QJsonObject> replies(count);
    std::vector<std::thread> workers;
    for (int i = 0; i < count; ++i) {
        const QString marker = started + QString::number(i);
        // The limit only bounds the test when a cancel is lost.
        workers.emplace_back(
            [this, i, marker, &replies] { replies[i] = run("touch " + marker + "; sleep 300", {}, 10000); });
    }
    ASSERT_TRUE(waitFor([&started] {
        for (int i = 0; i < count; ++i) {
            if (!QFile::exists(started + QString::number(i))) {
                return false;
            }
        }
        return true;
    }));
    service.setBreakFlag(true);
    // Starts after the cancel: it runs to its end, and the cancel still holds for the others.
    EXPECT_EQ(run("exit 0").value("exit_status"), "NormalExit");
    for (auto& worker : workers) {
        worker.join();
    }
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decoded(replies[i], "error_output"), "Process terminated by user");
    }
}

// With RLIMIT_NOFILE at 72 while the handler is built, it sizes its command slots to one. The
// limit is lifted before any command runs, so only the slot count is affected. While the first
// command holds the slot, a second one either times out waiting, waits without limit and then
// runs, or is cancelled while waiting.
TEST_F(CommandsHandlerTest, CommandsBeyondTheSlotsWaitWithinTheirTimeLimitAndCancel)
{
    // A low descriptor limit at construction leaves one command at a time.
    testsupport::ScopedLimit lowered(RLIMIT_NOFILE, 72);
    ASSERT_TRUE(lowered.applied());
    CommandsHandler& service = handler();
    lowered.lift();
    ASSERT_EQ(m_access->commandSlots().count(), 1u);

    const QString started = m_dir.filePath("started");
    QJsonObject first;
    std::thread running(
        [this, &first, &started] { first = run("touch " + started + "; sleep 2; printf first", {}, 0); });
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));

    // Its time limit passes while it waits: it never runs.
    const QString never = m_dir.filePath("never");
    EXPECT_EQ(decoded(run("touch " + never, {}, 300), "error_output"),
              "Unable to start the command: as many commands as may run at once (1) ran until its time limit (300 ms) "
              "passed");
    EXPECT_FALSE(QFile::exists(never));

    // Without a limit it waits for its turn and runs.
    QJsonObject second;
    std::thread waiting([this, &second] { second = run("printf second", {}, 0); });
    running.join();
    waiting.join();
    EXPECT_EQ(decoded(first, "process_output"), "first");
    EXPECT_EQ(decoded(second, "process_output"), "second");

    // A cancel ends the wait as it ends the running command.
    QJsonObject blocking;
    QJsonObject blocked;
    QFile::remove(started);
    std::thread holder([this, &blocking, &started] { blocking = run("touch " + started + "; sleep 300", {}, 0); });
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));
    std::thread queued([this, &blocked, &never] { blocked = run("touch " + never, {}, 0); });
    // waiting() == 1 shows the second command is queued on the slot before the cancel, so the
    // cancel is seen to end a wait and not only a running process.
    EXPECT_TRUE(waitFor([this] { return m_access->commandSlots().waiting() == 1; }));
    service.setBreakFlag(true);
    holder.join();
    queued.join();
    EXPECT_EQ(decoded(blocking, "error_output"), "Process terminated by user");
    EXPECT_EQ(decoded(blocked, "error_output"), "Process terminated by user");
    EXPECT_FALSE(QFile::exists(never));
}

// With RLIMIT_NOFILE at 256, /dev/null is opened until open fails, so the handler cannot get
// descriptors for the command. run() must throw an HTTP exception that maps to status 503; if it
// returned a reply instead, status would stay 0 and the check would fail.
TEST_F(CommandsHandlerTest, NoDescriptorLeftIsAnswered503NotAShellThatFailedToStart)
{
    handler();
    int status = 0;
    {
        testsupport::ScopedLimit lowered(RLIMIT_NOFILE, 256);
        ASSERT_TRUE(lowered.applied());
        // Every descriptor left is taken, and given back whatever the command does.
        std::deque<files::Descriptor> taken;
        for (int descriptor = ::open("/dev/null", O_RDONLY); descriptor >= 0;
             descriptor = ::open("/dev/null", O_RDONLY)) {
            taken.emplace_back(descriptor);
        }
        try {
            run("true");
        } catch (const exception::http::Exception& error) {
            status = static_cast<int>(exception::http::responseErrorStatus(error));
        }
    }
    EXPECT_EQ(status, 503);
}

// The slot is connected directly, so it runs on the renaming thread as the signal is emitted and
// reads the current name at that moment. Eight threads each rename 500 times, and any signal whose
// name is no longer current counts as out of order. The test expects none, so the store and the
// signal of one rename must not interleave with those of another.
TEST_F(CommandsHandlerTest, RenamesAreSignalledInTheOrderTheyApply)
{
    CommandsHandler& service = handler();
    std::atomic<int> outOfOrder{0};
    // Direct: runs on the renaming thread, at the moment of the signal.
    QObject::connect(
        &service, &CommandsHandler::controllerNameChanged, &service,
        [this, &outOfOrder](const QString& name) {
            if (m_access->getControllerName().value("controller_name") != name) {
                ++outOfOrder;
            }
        },
        Qt::DirectConnection);
    std::vector<std::thread> renamers;
    for (int t = 0; t < 8; ++t) {
        renamers.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                m_access->setControllerName({{"controller_name", QStringLiteral("n%1-%2").arg(t).arg(i)}});
            }
        });
    }
    for (auto& renamer : renamers) {
        renamer.join();
    }
    EXPECT_EQ(outOfOrder, 0);
}
