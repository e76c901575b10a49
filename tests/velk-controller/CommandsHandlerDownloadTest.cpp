/*
 * Exercises the download path of CommandsHandler through its test access. An action's command
 * runs, and the path on the last non-blank line of its error output is opened and digested. Later
 * part requests then read slices of that file, each carrying the Base64 MD5 of the whole file. The
 * fixture builds one handler per test and offers helpers to start a download, produce a file from
 * a shell command, request a part and build the expected part reply. Part and cancel act on
 * whatever file the latest download of the same action left behind, so the order of calls inside
 * each test matters.
 */
#include "CommandsHandlerTestAccess.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "GuardedServer.h"
#include "LoopbackServer.h"
#include "httpconnector/HttpException.h"
#include "velk-controller/CommandsHandler.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

using appkit::logger::SeverityLevel;
using velkcontroller::CommandsHandler;
using Action = CommandsHandler::ActionParameters;
using testsupport::base64;
using testsupport::decoded;
using testsupport::failureReply;
using testsupport::md5;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

class CommandsHandlerDownloadTest : public ::testing::Test
{
protected:
    // Each test gets a fresh handler with fixed general settings and default preferences. m_access
    // is bound to it after m_handler is built, which relies on m_handler being declared before
    // m_access.
    CommandsHandlerDownloadTest()
        : m_handler(velkcontroller::CommandsHandlerTestAccess::create(
            velkcore::ControllerGeneralSettings{"id", "name", "beta"}, velkcontroller::Preferences()))
        , m_access(*m_handler)
    {
    }

    /// Runs the action whose command is given, as the service logs download.
    QJsonObject download(const QString& command, const char* action = "get_service_logs")
    {
        // The 10000 is the action's time limit in milliseconds. The empty object means the command
        // has no request parameters to substitute.
        return m_access.processGetFileRequest(Action{action, command, 10000}, {});
    }

    /// A command that writes content into the file and names it on its last error line.
    QString producing(const QString& path, const QByteArray& content)
    {
        // The content goes unquoted to printf %s, so it must hold no spaces or shell characters.
        // For example, producing("/d/x", "first") writes 5 bytes to /d/x and ends the error output
        // with "/d/x", which the download then serves.
        return "printf %s " + QString::fromLatin1(content) + " > " + path + "; printf '%s\\n' " + path + " >&2";
    }

    QJsonObject part(std::uint64_t offset, std::uint64_t length, const char* action = "get_service_logs")
    {
        // Offset and length are sent as decimal strings, the only form getFilePart takes;
        // PartRequestFailures shows that a JSON number or a leading sign is refused.
        return m_access.getFilePart(action, {{"offset", QString::number(offset)}, {"length", QString::number(length)}});
    }

    // The checksum is of the whole file, not of the slice, so every part of one file carries the
    // same checksum whatever its offset.
    static QJsonObject served(const QByteArray& bytes, const QByteArray& whole)
    {
        return {{"exit_status", "NormalExit"},
                {"exit_code", 0},
                {"file_content", base64(bytes)},
                {"checksum", base64(md5(whole))}};
    }

    // Holds every file the commands name in this fixture's tests; QTemporaryDir removes it with
    // the fixture.
    QTemporaryDir m_dir;
    std::unique_ptr<CommandsHandler> m_handler;
    velkcontroller::CommandsHandlerTestAccess m_access;
};

/// A connection loop on a free loopback port whose replies may hold at most replyBudget bytes at
/// once, with one route, "/part", that serves the given part request of the service logs download.
class PartServer
{
public:
    // The filter admits only POST. The route captures access by reference, so the access must
    // outlive this server, while the request is copied into the route.
    PartServer(velkcontroller::CommandsHandlerTestAccess& access, std::size_t replyBudget, const QJsonObject& request)
        : m_server(limits(replyBudget), [](const std::string& method, const std::string&) { return method == "POST"; })
        , m_port(testsupport::freePort())
    {
        m_server.Post("/part", [&access, request](const httplib::Request&, httplib::Response& response) {
            try {
                const QJsonObject reply = access.getFilePart("get_service_logs", request);
                // A part that fits the budget is answered with the handler's reply as compact
                // JSON; a thrown http exception becomes 503 instead.
                response.set_content(QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString(),
                                     "application/json");
            } catch (const exception::http::Exception&) {
                response.status = 503; // no room in the reply budget
            }
        });
        // serve blocks until stopConnections, so it runs on its own thread. Waiting until the port
        // accepts keeps requestPart from racing the listen.
        m_thread = std::thread([this] { m_server.serve("127.0.0.1", m_port); });
        EXPECT_TRUE(testsupport::waitUntilAccepting(m_port));
    }

    ~PartServer()
    {
        // Connections must stop before the join; otherwise the join would wait on a serve call
        // that never returns.
        m_server.stopConnections();
        m_thread.join();
    }

    PartServer(const PartServer&) = delete;
    PartServer& operator=(const PartServer&) = delete;

    /// The status of one part request; 0 when no reply came.
    int requestPart() const
    {
        // A fresh client per call. A refused or timed-out request yields no result, which is
        // reported as status 0.
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(std::chrono::seconds(60));
        const auto reply = client.Post("/part", "", "text/plain");
        return reply ? reply->status : 0;
    }

private:
    // Every limit is fixed except the reply budget, so the cases differ only in how much reply
    // memory the server may hold at once.
    static http::GuardedServer::Limits limits(std::size_t replyBudget)
    {
        http::GuardedServer::Limits limits{};
        limits.maxBodySize = 1024 * 1024;
        limits.smallBodySize = 64 * 1024;
        limits.largeBodyBudget = 16 * 1024 * 1024;
        limits.bodyCostPerByte = 1;
        limits.replyBudget = replyBudget;
        limits.workers = 4;
        limits.maxConnections = 16;
        limits.bodyGrace = std::chrono::seconds(5);
        limits.minBodyRate = 1;
        // One client address may take the whole of each budget here.
        limits.addressConnections = limits.maxConnections;
        limits.addressBodyShare = limits.largeBodyBudget;
        limits.addressReplyShare = replyBudget;
        limits.replyGrace = std::chrono::seconds(5);
        limits.minReplyRate = 1;
        return limits;
    }

    // Initialised from limits() before m_port; m_thread starts only in the constructor body, once
    // both exist.
    http::GuardedServer m_server;
    int m_port;
    std::thread m_thread;
};

} // namespace

TEST_F(CommandsHandlerDownloadTest, ServesTheFileNamedOnTheLastErrorLine)
{
    const QString path = m_dir.filePath("logs.tar");
    ASSERT_NO_FATAL_FAILURE(writeFile(path, "0123456789"));

    // Warnings first, trailing blanks, a failing exit code: the file is served all the same.
    const QJsonObject reply = download("printf 'warning: x\\n%s\\n  \\n ' " + path + " >&2; exit 3");
    // The command's exit code 3 is passed through in the reply, yet the file is still opened and
    // served.
    EXPECT_EQ(reply.value("exit_status"), "NormalExit");
    EXPECT_EQ(reply.value("exit_code"), 3);
    // file_size is reported as a decimal string, not a JSON number.
    EXPECT_EQ(reply.value("file_size"), "10");

    // Parts clamp to the end of the file: part(7, 100) of the 10-byte file yields "789", and
    // offsets of 10 or 50 yield empty content with the same checksum rather than a failure.
    EXPECT_EQ(part(0, 4), served("0123", "0123456789"));
    EXPECT_EQ(part(4, 3), served("456", "0123456789"));
    EXPECT_EQ(part(7, 100), served("789", "0123456789"));
    EXPECT_EQ(part(10, 1), served("", "0123456789"));
    EXPECT_EQ(part(50, 1), served("", "0123456789"));

    // The other download has its own processor.
    EXPECT_EQ(part(0, 1, "get_device_info"), failureReply("Cannot seek to position 0 in file "));
}

TEST_F(CommandsHandlerDownloadTest, ASecondDownloadReplacesTheFirst)
{
    const QString path = m_dir.filePath("same.tar");
    ASSERT_EQ(download(producing(path, "first")).value("file_size"), "5");
    // The same file again, rewritten by the command: served anew, not deleted.
    ASSERT_EQ(download(producing(m_dir.path() + "/./same.tar", "second")).value("file_size"), "6");
    // The second content is served, so the rewritten file was opened and digested anew rather than
    // kept from the first download.
    EXPECT_EQ(part(0, 100), served("second", "second"));

    const QString other = m_dir.filePath("other.tar");
    ASSERT_EQ(download(producing(other, "third")).value("file_size"), "5");
    // Switching to a different file deletes the earlier one, which lay in the temporary directory.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(part(0, 100), served("third", "third"));
}

TEST_F(CommandsHandlerDownloadTest, ACancelOrANewRequestEndsTheDigestInProgress)
{
    const QString huge = m_dir.filePath("huge.bin");
    const QString small = m_dir.filePath("small.bin");
    // Taken directly so that the test can watch the processor's mutex from outside.
    velkcontroller::FileUploadProcessor& processor = m_access.downloadProcessor("get_service_logs");
    struct Case
    {
        const char* name;
        bool cancel;
        const char* reason;
    };
    const Case cases[] = {{"cancel", true, "the download was cancelled"},
                          {"new request", false, "a new request replaces the file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Sparse, but its digest reads every byte: seconds at least, minutes on a slow machine.
            QFile file(huge);
            // 8LL << 30 is 8 GiB of holes; the loop recreates the file because each case ends with
            // it deleted.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(8LL << 30));
        }
        // The download blocks in the digest, so it runs on another thread while this one cancels
        // it or replaces it.
        auto first = std::async(std::launch::async, [this, &huge] { return download("echo " + huge + " >&2"); });
        // The processor's lock is taken once the command has ended, for the open and its digest.
        ASSERT_TRUE(waitFor([&processor] { return testsupport::heldElsewhere(processor.mutex()); }));
        if (c.cancel) {
            // The cancel answers the name of the file being digested.
            EXPECT_EQ(m_access.cancelFileDownload("get_service_logs"), (QJsonObject{{"filename", huge}}));
            // Nothing is served without its digest.
            EXPECT_EQ(part(0, 1), failureReply("Cannot seek to position 0 in file " + huge));
        } else {
            ASSERT_NO_FATAL_FAILURE(writeFile(small, "small"));
            EXPECT_EQ(download("echo " + small + " >&2").value("file_size"), "5");
            EXPECT_EQ(part(0, 100), served("small", "small"));
        }
        // In both cases the interrupted request still returns a reply: a CrashExit whose error
        // text gives the reason for its case.
        const QJsonObject interrupted = first.get();
        EXPECT_EQ(interrupted.value("exit_status"), "CrashExit");
        const QByteArray error = decoded(interrupted, "error_output");
        EXPECT_TRUE(error.startsWith("Unable to process 'get_service_logs' command: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(QByteArray("the digest was interrupted: ") + c.reason)) << error.toStdString();
        // The half-digested file is deleted whether it was cancelled or replaced.
        EXPECT_FALSE(QFile::exists(huge));
    }
}

TEST_F(CommandsHandlerDownloadTest, ActionFailures)
{
    const QString missing = m_dir.filePath("missing");
    EXPECT_EQ(download("printf '%s' " + missing + " >&2"),
              failureReply("Cannot open file " + missing + ": No such file or directory"));
    // "true" writes nothing to stderr, so the file name is empty and the open fails on "".
    const QByteArray silent = decoded(download("true"), "error_output");
    EXPECT_TRUE(silent.startsWith("Cannot open file : ")) << silent.toStdString();

    // After an empty file, parts no longer carry the digest of the file served before.
    const QString previous = m_dir.filePath("previous");
    // A served file whose removal the empty case checks.
    ASSERT_EQ(download(producing(previous, "data")).value("file_size"), "4");
    const QString empty = m_dir.filePath("empty");
    EXPECT_EQ(download(": > " + empty + "; printf %s " + empty + " >&2"), failureReply("File " + empty + ": is empty"));
    // An empty file opens, so it replaces the previous download, whose file is deleted. A name
    // that cannot be opened at all keeps the earlier file, as the next test shows.
    EXPECT_FALSE(QFile::exists(previous));
    // With no file served, a part is a NormalExit with empty content and an empty checksum, not a
    // failure.
    EXPECT_EQ(part(0, 10),
              (QJsonObject{{"exit_status", "NormalExit"}, {"exit_code", 0}, {"file_content", ""}, {"checksum", ""}}));
}

TEST_F(CommandsHandlerDownloadTest, ABadNameNeverJamsTheDownload)
{
    const QString fifo = m_dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case
    {
        const char* name;
        QString path;
        const char* reason; // of the failure reply
    };
    // /proc/version has no reason, so for it only the later requests are checked, not the reply
    // text.
    const Case cases[] = {
        {"a directory", m_dir.path(), "Not a regular file"},
        {"a FIFO", fifo, "Not a regular file"},
        {"a file of /proc", "/proc/version", nullptr}, // a regular file that reports no size
        {"a name too long", m_dir.filePath(QString(300, 'n')), "File name too long"},
        {"a path too long", m_dir.path() + QString("/n").repeated(3000), "File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bounded: a blocking open would wait for a writer for ever.
        auto bad = std::async(std::launch::async, [this, &c] { return download("printf %s " + c.path + " >&2"); });
        // If the download is still waiting after 20 s, opening the FIFO for writing releases a
        // reader blocked in open, so bad.get() below can still return.
        if (bad.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the download waits";
            QFile writer(fifo);
            writer.open(QIODevice::WriteOnly);
        }
        const QJsonObject reply = bad.get();
        if (c.reason) {
            EXPECT_EQ(reply, failureReply("Cannot open file " + c.path + ": " + c.reason));
        }

        // Every later request of the download and its cancel still work.
        const QString path = m_dir.filePath("logs.tar");
        // After each bad name, a full download, part and cancel cycle must still succeed.
        ASSERT_EQ(download(producing(path, "logs")).value("file_size"), "4");
        EXPECT_EQ(part(0, 100), served("logs", "logs"));
        // The cancel deletes logs.tar, so each case starts with no download in progress.
        EXPECT_EQ(m_access.cancelFileDownload("get_service_logs"), (QJsonObject{{"filename", path}}));
        EXPECT_FALSE(QFile::exists(path));
    }
    // Being named by a download never caused the system file to be deleted.
    EXPECT_TRUE(QFile::exists("/proc/version"));
}

TEST_F(CommandsHandlerDownloadTest, AFileThatCannotBeServedKeepsTheOneServedBefore)
{
    const QString path = m_dir.filePath("logs.tar");
    ASSERT_EQ(download(producing(path, "logs")).value("file_size"), "4");
    // The directory fails at open, before the earlier download is touched.
    EXPECT_EQ(download("printf %s " + m_dir.path() + " >&2"),
              failureReply("Cannot open file " + m_dir.path() + ": Not a regular file"));
    EXPECT_EQ(part(0, 100), served("logs", "logs"));
    EXPECT_EQ(m_access.cancelFileDownload("get_service_logs"), (QJsonObject{{"filename", path}}));
}

TEST_F(CommandsHandlerDownloadTest, ServesButNeverDeletesAFileOutsideTheTemporaryDirectories)
{
    // A command that echoes a client's path named it.
    const QString outsideRoot = testsupport::directoryOutsideTemporaryOnes();
    if (outsideRoot.isEmpty()) {
        GTEST_SKIP() << "no writable directory lies outside the temporary directories";
    }
    QTemporaryDir outside(outsideRoot + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid()) << outside.errorString().toStdString();
    const QString kept = outside.filePath("system.conf");
    ASSERT_NO_FATAL_FAILURE(writeFile(kept, "precious"));

    testsupport::LogCapture capture;
    const QJsonObject reply =
        m_access.processGetFileRequest(Action{"get_service_logs", "printf %s $$path >&2", 10000}, {{"path", kept}});
    EXPECT_EQ(reply.value("file_size"), "8");
    EXPECT_EQ(part(0, 100), served("precious", "precious"));
    EXPECT_EQ(m_access.cancelFileDownload("get_service_logs"), (QJsonObject{{"filename", kept}}));
    // The cancel reports the name, but a file outside the temporary directories keeps its content;
    // only a warning is logged.
    EXPECT_EQ(testsupport::readFile(kept), "precious");
    EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "lies outside the temporary directories"));
}

TEST_F(CommandsHandlerDownloadTest, PartRequestFailures)
{
    // With no download yet, the seek fails on an empty file name.
    EXPECT_EQ(part(3, 1), failureReply("Cannot seek to position 3 in file "));

    struct Case
    {
        const char* name;
        QJsonObject request;
        const char* key;
    };
    const Case cases[] = {
        {"no offset", {{"length", "1"}}, "offset"},
        {"no length", {{"offset", "1"}}, "length"},
        {"offset as a number", {{"offset", 1}, {"length", "1"}}, "offset"},
        {"length with a sign", {{"offset", "1"}, {"length", "+1"}}, "length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix names the action whose processor was asked.
        const char* prefix = "Unable to get file part for 'get_device_info' request: ";
        testsupport::LogCapture capture;
        const QJsonObject reply = m_access.getFilePart("get_device_info", c.request);
        const QByteArray message = decoded(reply, "error_output");
        EXPECT_TRUE(message.startsWith(prefix)) << message.toStdString();
        // The message names the key that is missing or has the wrong form.
        EXPECT_TRUE(message.contains(QByteArray("[exception::json::jsonKey_*] = ") + c.key)) << message.toStdString();
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning, prefix));
    }
}

TEST_F(CommandsHandlerDownloadTest, CancelClosesAndDeletesTheFileOnce)
{
    // Cancelling with nothing downloaded is not an error; it answers an empty name.
    EXPECT_EQ(m_access.cancelFileDownload("get_device_info"), (QJsonObject{{"filename", ""}}));

    const QString path = m_dir.filePath("info.tar");
    ASSERT_EQ(download(producing(path, "info"), "get_device_info").value("file_size"), "4");
    EXPECT_EQ(m_access.cancelFileDownload("get_device_info"), (QJsonObject{{"filename", path}}));
    EXPECT_FALSE(QFile::exists(path));
    // After the cancel, parts fail at the seek, because the file is closed.
    EXPECT_EQ(part(0, 1, "get_device_info"), failureReply("Cannot seek to position 0 in file " + path));

    // Another program's file at the same name since: the download is over, a second cancel answers
    // the served name again, and nothing of that file is touched.
    ASSERT_NO_FATAL_FAILURE(writeFile(path, "someone else's"));
    // The second cancel answers the same name but deletes nothing, since the download ended with
    // the first cancel.
    EXPECT_EQ(m_access.cancelFileDownload("get_device_info"), (QJsonObject{{"filename", path}}));
    EXPECT_EQ(testsupport::readFile(path), "someone else's");
    EXPECT_EQ(part(0, 1, "get_device_info"), failureReply("Cannot seek to position 0 in file " + path));
    m_handler.reset(); // the stop
    // Destroying the handler also leaves the new file alone.
    EXPECT_EQ(testsupport::readFile(path), "someone else's");
}

TEST_F(CommandsHandlerDownloadTest, APartReservesItsBytesAndTheirBase64TextFromTheReplyBudget)
{
    // 96 KiB, a multiple of 3, so the Base64 text is exactly size / 3 * 4 bytes.
    constexpr int size = 96 * 1024;
    const QString path = m_dir.filePath("logs.tar");
    ASSERT_NO_FATAL_FAILURE(writeFile(path, QByteArray(size, 'x')));
    ASSERT_EQ(download("echo " + path + " >&2").value("file_size"), QString::number(size));
    const QJsonObject request{{"offset", "0"}, {"length", QString::number(size)}};
    // The part's bytes and their Base64 text are both held while the reply is built.
    constexpr std::size_t bytesAndText = size + size / 3 * 4;
    struct Case
    {
        const char* name;
        std::size_t replyBudget;
        int status;
    };
    // With size 98304 the bytes and text come to 98304 + 131072 = 229376. A budget of exactly that
    // leaves no room beyond them and is answered 503, while 458752 lets the part through with 200.
    const Case cases[] = {
        {"no room beyond the bytes and their text", bytesAndText, 503},
        {"room for the reply twice over", 2 * bytesAndText, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server on a fresh port, stopped and joined at the end of the
        // iteration.
        const PartServer server(m_access, c.replyBudget, request);
        EXPECT_EQ(server.requestPart(), c.status);
    }
}
