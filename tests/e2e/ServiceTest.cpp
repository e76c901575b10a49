/*
 * Runs the real velk-controller binary end to end and checks its command line, HTTP routes, files,
 * limits and stop behaviour. Before each test, the Service fixture resets the service's
 * directories, picks a main and a break port, and writes preferences and an empty action list.
 * Tests may rewrite either file before calling startServing or m_service.start. Requests go
 * through ServiceProcess::post, or through raw sockets (SlowReader, testsupport connections) when
 * a test must send from a chosen loopback address or leave a reply unread. Most tests end with
 * stopCleanly, which expects exit status 0 after SIGTERM.
 */
#include "LoopbackServer.h"
#include "ServiceProcess.h"
#include "ScopedLimit.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using e2e::Reply;
using e2e::ServiceFiles;
using e2e::ServiceProcess;
using testsupport::base64;
using testsupport::decoded;
using testsupport::md5;
using testsupport::waitFor;

namespace {

using namespace std::chrono_literals;

/// A client that sends one request and reads only the reply's status line, through a receive
/// buffer of a few KiB: the rest of a large reply stays with the service while it is open.
class SlowReader
{
public:
    /// From the source address (see testsupport::bindSource).
    SlowReader(int port, const std::string& request, const std::string& source = {})
        : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // The source address must be bound before connect to take effect. This lets a test spread
        // its connections over several loopback addresses.
        testsupport::bindSource(m_socket, source);
        // A small buffer keeps most of a large reply in the service's send queue. Linux doubles
        // the value, yet a few KiB are still far below an 8 MiB part.
        const int buffer = 4096;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        // With a receive timeout, status() returns 0 after 10 s instead of blocking forever when
        // no line comes.
        const timeval limit{10, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect leaves m_sent false, so status() returns 0 without reading.
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            // MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE that would end
            // the test. A partial send counts as unsent.
            m_sent = ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        }
    }
    ~SlowReader() { ::close(m_socket); }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    /// 0 when the line does not come.
    int status()
    {
        std::string line;
        char c = 0;
        // Reads one byte at a time, so nothing past the status line is taken off the socket. The
        // loop stops at a newline, at 64 bytes, or on a failed or timed-out recv.
        while (m_sent && line.size() < 64 && ::recv(m_socket, &c, 1, 0) == 1 && c != '\n') {
            line += c;
        }
        // "HTTP/1.1 503 Service Unavailable\r" gives atoi("503 ...") = 503. Any other prefix, or
        // no line at all, gives 0.
        return line.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(line.c_str() + 9) : 0;
    }

private:
    int m_socket;
    bool m_sent = false;
};

class Service : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fixture's files are rewritten before every test, so preferences or actions that one
        // test changed never reach the next.
        ServiceFiles::reset();
        m_mainPort = testsupport::freePort();
        m_breakPort = testsupport::freePort();
        writePreferences();
        writeActions({});
    }

    void writePreferences(const QJsonObject& extra = {})
    {
        QJsonObject preferences{{"host", "127.0.0.1"}, {"main_port", m_mainPort}, {"break_port", m_breakPort}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            preferences.insert(it.key(), it.value());
        }
        ServiceFiles::writeJson(ServiceFiles::configFile("velk-controller.json"), preferences);
    }

    void writeActions(const QJsonArray& actions)
    {
        // The actions file holds a single "actions" array; SetUp writes it empty.
        ServiceFiles::writeJson(ServiceFiles::configFile("velk-controller-actions.json"), {{"actions", actions}});
    }

    void startServing()
    {
        m_service.start();
        // A fatal failure here returns only from startServing, so the calling test goes on against
        // a service that may not be serving.
        ASSERT_TRUE(m_service.waitUntilServing(m_mainPort)) << m_service.output().toStdString();
    }

    void stopCleanly()
    {
        m_service.signal(SIGTERM);
        // waitForExit waits up to 30 s. A service still running gives nullopt, which compares
        // unequal to 0 and fails the check.
        EXPECT_EQ(m_service.waitForExit(), 0) << m_service.output().toStdString();
    }

    // Under the scratch directory, which reset() empties before each test.
    QString scratch(const QString& name) const { return ServiceFiles::scratchDirectory() + "/" + name; }

    int m_mainPort = 0;
    int m_breakPort = 0;
    ServiceProcess m_service;
};

} // namespace

TEST(CommandLine, OptionsAndExitCodes)
{
    struct Case
    {
        QStringList arguments;
        int exitCode;
        const char* stdoutPrefix;
        const char* stdoutPart;
        bool stderrText;
    };
    // Abbreviations are accepted ("--vers" acts as --version), but "-h" and positional words are
    // unknown and exit with 1 after printing help. A repeated option or a value on --help exits
    // with 1, with text only on standard error.
    const Case cases[] = {
        {{"--help"}, 0, "Allowed options:\n", "--help", false},
        {{"--version"},
         0,
         "VELK is software package that is designed\nto control QARN radar and video registration complexes.\n"
         "This package provides a service that allows you\nto manage controller device via HTTP REST interface.\n\n",
         "\nVELK Controller\nVersion: 0.10.1-",
         false},
        {{"--help", "--version"}, 0, "Allowed options:\n", "display help message", false},
        {{"--vers"}, 0, "VELK is software package", "Version: 0.10.1-", false},
        {{"-h"}, 1, "Unknown option: -h\n\nAllowed options:\n", "print version", false},
        {{"start", "stop"}, 1, "Unknown option: start\n\nAllowed options:\n", "--version", false},
        {{"--help=yes"}, 1, "", "", true},
        {{"--help", "--help"}, 1, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess process;
        process.start(VELK_CONTROLLER_BINARY, c.arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), c.exitCode);
        // An empty prefix means standard output must be empty.
        if (*c.stdoutPrefix == '\0') {
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        } else {
            EXPECT_TRUE(out.startsWith(c.stdoutPrefix)) << out.toStdString();
        }
        // An empty stdoutPart makes this check always pass, so the failing cases rest on the other
        // checks.
        EXPECT_TRUE(out.contains(c.stdoutPart)) << out.toStdString();
        EXPECT_EQ(!err.isEmpty(), c.stderrText) << err.toStdString();
        // When help is asked, the version block is never printed, even alongside --version.
        if (c.arguments.contains("--help")) {
            EXPECT_FALSE(out.contains("Version:"));
        }
    }
}

TEST_F(Service, CompletesItsIdentityAndSavesBothFilesAtExit)
{
    startServing();
    const QJsonObject general =
        ServiceProcess::post(m_mainPort, "get_general_settings").body["general_settings"].toObject();
    // The service fills in a 20-letter id and a Device_<digits> name at start-up and has already
    // written them to the cache file when it first answers.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z]{20}$").match(general["id"].toString()).hasMatch());
    EXPECT_TRUE(QRegularExpression("^Device_[0-9]+$").match(general["name"].toString()).hasMatch());
    EXPECT_EQ(general["release_type"], "stable");
    EXPECT_EQ(ServiceFiles::readJson(ServiceFiles::cacheFile("velk-controller_general.json")), general);

    EXPECT_EQ(ServiceProcess::post(m_mainPort, "set_controller_name", {{"controller_name", "north"}}).status, 200);
    stopCleanly();

    QJsonObject saved = general;
    saved["name"] = "north";
    EXPECT_EQ(ServiceFiles::readJson(ServiceFiles::cacheFile("velk-controller_general.json")), saved);
    const QJsonObject preferences = ServiceFiles::readJson(ServiceFiles::configFile("velk-controller.json"));
    // Six keys after the exit: the three that the fixture wrote plus three that the service added,
    // one of them process_timeout at 120000.
    EXPECT_EQ(preferences.size(), 6);
    EXPECT_EQ(preferences["process_timeout"], 120000);
    EXPECT_EQ(preferences["main_port"], m_mainPort);
}

TEST_F(Service, RunsCommandsWithTimeoutAndCancel)
{
    const QString started = scratch("started");
    // "$$text" is replaced by the request's field. The echo of "a b; $(id)" coming back verbatim
    // shows that the value reaches printf as one argument, without the shell expanding it.
    writeActions(
        {QJsonObject{{"name", "echo"}, {"command", "printf %s $$text"}},
         QJsonObject{{"name", "slow"}, {"command", "sleep 30"}, {"process_timeout", 300}},
         QJsonObject{{"name", "wait"}, {"command", "touch " + started + "; sleep 30"}, {"process_timeout", 0}}});
    startServing();

    const Reply echo = ServiceProcess::post(m_mainPort, "echo", {{"text", "a b; $(id)"}});
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body["exit_code"], 0);
    EXPECT_EQ(decoded(echo.body["process_output"]), "a b; $(id)");

    // "slow" has a 300 ms limit against a 30 s sleep, so the service ends it and reports a
    // CrashExit that names the limit.
    const Reply slow = ServiceProcess::post(m_mainPort, "slow");
    EXPECT_EQ(slow.body["exit_status"], "CrashExit");
    EXPECT_EQ(decoded(slow.body["error_output"]), "Process terminated by timeout (300 ms)");

    // "wait" has process_timeout 0, so only the cancel below can end it; its request runs on
    // another thread meanwhile.
    auto waiting = std::async(std::launch::async, [this] { return ServiceProcess::post(m_mainPort, "wait"); });
    // Waits for the touch, so the cancel arrives while the command is running rather than before
    // it has started.
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));
    const Reply cancel = ServiceProcess::post(m_breakPort, "cancel_current_operation");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, QJsonObject());
    const Reply cancelled = waiting.get();
    EXPECT_EQ(decoded(cancelled.body["error_output"]), "Process terminated by user");

    stopCleanly();
}

TEST_F(Service, UploadsAndDownloadsInParts)
{
    const QString uploaded = scratch("uploaded.bin");
    QTemporaryDir temporary; // served files are deleted only in a temporary directory
    const QString logs = temporary.filePath("logs.txt");
    writeActions({QJsonObject{{"name", "load_image"}, {"command", "cp $$filename " + uploaded}},
                  QJsonObject{{"name", "get_service_logs"},
                              {"command", "printf 'hello logs' > " + logs + "; echo " + logs + " >&2"}},
                  QJsonObject{{"name", "get_device_info"}, {"command", "echo $$path >&2"}}});
    startServing();

    const QByteArray image = QByteArray("0123456789abcdefghij0123456789");
    const QByteArray checksum = md5(image);
    // Parts go out of order (2, 0, 1), each 10 bytes at offset part * 10; part 2, for example,
    // holds bytes 20–29. The checksum rides on the last part to arrive. The load_image command
    // then copies the assembled file, and the upload's temporary copy is gone.
    for (int part : {2, 0, 1}) {
        QJsonObject request{{"filename", "image.bin"},
                            {"file_parts_count", "3"},
                            {"file_size", "30"},
                            {"file_part", QString::number(part)},
                            {"offset", QString::number(part * 10)},
                            {"file_content", base64(image.mid(part * 10, 10))}};
        if (part == 1) {
            request["checksum"] = base64(checksum);
        }
        const Reply reply = ServiceProcess::post(m_mainPort, "load_image", request);
        EXPECT_EQ(reply.body["exit_status"], "NormalExit") << reply.text;
        EXPECT_EQ(reply.body["bytes_written"], 10);
    }
    QFile copy(uploaded);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), image);
    EXPECT_FALSE(QFile::exists(ServiceFiles::tmpDirectory() + "/image.bin"));

    const Reply start = ServiceProcess::post(m_mainPort, "get_service_logs");
    // get_service_logs serves the path that its command prints on standard error. Sizes and
    // offsets travel as strings.
    EXPECT_EQ(start.body["file_size"], "10") << start.text;
    const Reply head = ServiceProcess::post(m_mainPort, "get_service_logs_part", {{"offset", "0"}, {"length", "4"}});
    EXPECT_EQ(decoded(head.body["file_content"]), "hell");
    EXPECT_EQ(decoded(head.body["checksum"]), md5("hello logs"));
    // A length past the end returns only what remains: 100 bytes asked from offset 4 of 10 give
    // the 6 bytes "o logs".
    const Reply tail = ServiceProcess::post(m_mainPort, "get_service_logs_part", {{"offset", "4"}, {"length", "100"}});
    EXPECT_EQ(decoded(tail.body["file_content"]), "o logs");
    const Reply done = ServiceProcess::post(m_mainPort, "cancel_service_logs_loading");
    EXPECT_EQ(done.body["filename"], logs);
    // Cancelling a download deletes the served file, since it lies in a temporary directory.
    EXPECT_FALSE(QFile::exists(logs));
    // Another program's file at that name since: the download is over; a second cancel answers the
    // served name again, and neither it nor the stop (below) touches that file.
    ASSERT_NO_FATAL_FAILURE(testsupport::writeFile(logs, "someone else's"));
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "cancel_service_logs_loading").body["filename"], logs);
    EXPECT_EQ(testsupport::readFile(logs), "someone else's");

    // A command that echoes a client's path: the file is served, never deleted.
    const QString outsideRoot = testsupport::directoryOutsideTemporaryOnes();
    const bool keptOutside = !outsideRoot.isEmpty();
    // Without a writable directory outside the temporary ones, the kept file goes to scratch, and
    // its contents are not checked below.
    QTemporaryDir outside((keptOutside ? outsideRoot : ServiceFiles::scratchDirectory()) + "/kept-XXXXXX");
    ASSERT_TRUE(outside.isValid()) << outside.errorString().toStdString();
    const QString kept = outside.filePath("system.conf");
    ASSERT_NO_FATAL_FAILURE(testsupport::writeFile(kept, "precious"));
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "get_device_info", {{"path", kept}}).body["file_size"], "8");
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "cancel_device_info_loading").body["filename"], kept);
    if (keptOutside) {
        EXPECT_EQ(testsupport::readFile(kept), "precious");
    }

    stopCleanly();
    EXPECT_EQ(testsupport::readFile(logs), "someone else's");
    if (!keptOutside) {
        // Skips only after the stop, so the check of the logs file above still ran. The warning
        // check below runs only when the kept file really lay outside.
        GTEST_SKIP() << "no writable directory lies outside the temporary directories: the kept file went unchecked";
    }
    EXPECT_TRUE(m_service.output().contains("[warning] File " + kept
                                            + " lies outside the temporary directories: it is served but not deleted"));
}

TEST_F(Service, LargeDownloadPartsStayWithinTheReplyBudget)
{
    constexpr qint64 mib = 1024 * 1024;
    QTemporaryDir temporary;
    const QString logs = temporary.filePath("logs.bin");
    QFile file(logs);
    // Resizing creates a sparse file of 32 MiB, which is 33554432 bytes.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(32 * mib)); // sparse
    file.close();
    writeActions({QJsonObject{{"name", "get_service_logs"}, {"command", "echo " + logs + " >&2"}}});
    startServing();
    ASSERT_EQ(ServiceProcess::post(m_mainPort, "get_service_logs").body["file_size"], "33554432");

    // Whatever the length asked, a part is at most 8 MiB.
    const QJsonObject largest{{"offset", "0"}, {"length", QString::number(64 * mib)}};
    // 64 MiB asked, 8 MiB returned: the cap applies after base64 decoding.
    EXPECT_EQ(decoded(ServiceProcess::post(m_mainPort, "get_service_logs_part", largest).body["file_content"]).size(),
              8 * mib);

    // Replies that their clients do not read hold their share of the budget; past it, 503 from
    // the server, not a failure reply. Each from an address of its own, as one address may hold
    // only half of the budget.
    const std::string body = R"({"offset":"0","length":"67108864"})";
    const std::string request = "POST /api/v1/get_service_logs_part HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<SlowReader>> readers;
    int refused = 0;
    while (readers.size() < 8 && refused == 0) {
        readers.push_back(
            std::make_unique<SlowReader>(m_mainPort, request, "127.0.0." + std::to_string(2 + readers.size())));
        const int status = readers.back()->status();
        refused = status == 503 ? status : 0;
        ASSERT_TRUE(status == 200 || status == 503) << status;
    }
    EXPECT_EQ(refused, 503);
    EXPECT_GE(readers.size(), 3u);

    // Their shares go back when they close.
    readers.clear();
    EXPECT_TRUE(waitFor(
        [this, &largest] { return ServiceProcess::post(m_mainPort, "get_service_logs_part", largest).status == 200; }));
    stopCleanly();
}

TEST_F(Service, StartsWithAPrivateTemporaryDirectoryWithoutLeftovers)
{
    const QString tmp = ServiceFiles::tmpDirectory();
    auto mode = [&tmp] {
        struct stat status = {};
        ::stat(QFile::encodeName(tmp).constData(), &status);
        // Masks in the setuid, setgid and sticky bits along with the permissions. A failed stat
        // leaves the struct zeroed, so the mode reads 0 and fails the check.
        return status.st_mode & 07777;
    };

    // The directory that the service creates must pass its own check, whatever the umask.
    QDir(tmp).removeRecursively();
    // Under umask 002 a new directory would default to 0775. The umask is restored right after
    // start, since the child inherits it when it is forked.
    const mode_t umask = ::umask(002);
    m_service.start();
    ::umask(umask);
    ASSERT_TRUE(m_service.waitUntilServing(m_mainPort)) << m_service.output().toStdString();
    EXPECT_EQ(mode(), 0700u);
    stopCleanly();

    // An older install left the directory open; a kill left an upload behind.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp).constData(), 0775), 0);
    ASSERT_NO_FATAL_FAILURE(testsupport::writeFile(tmp + "/image.bin", "partial"));
    ASSERT_TRUE(QDir().mkpath(tmp + "/sub"));
    ASSERT_NO_FATAL_FAILURE(testsupport::writeFile(tmp + "/sub/inner", "kept"));
    ASSERT_NO_FATAL_FAILURE(testsupport::writeFile(scratch("target"), "kept"));
    ASSERT_TRUE(QFile::link(scratch("target"), tmp + "/link"));
    startServing();
    EXPECT_EQ(mode(), 0700u);
    // Only the plain top-level file is removed. The subdirectory, its contents, the link and the
    // link's target are all kept.
    EXPECT_FALSE(QFile::exists(tmp + "/image.bin"));
    EXPECT_TRUE(QFileInfo(tmp + "/link").isSymLink());
    EXPECT_TRUE(QFile::exists(tmp + "/sub/inner"));
    EXPECT_TRUE(QFile::exists(scratch("target")));
    stopCleanly();
    const QString output = m_service.output();
    EXPECT_TRUE(
        output.contains("[warning] The temporary directory " + tmp + " was open to other users: narrowed to its owner"))
        << output.toStdString();
    EXPECT_TRUE(output.contains("[info] Removed " + tmp + "/image.bin, left over from an earlier run"))
        << output.toStdString();
    // reset() keeps the temporary directory, so the planted entries are removed here before the
    // next test.
    QDir(tmp + "/sub").removeRecursively();
    QFile::remove(tmp + "/link");
}

TEST_F(Service, StopEndsADigestInProgress)
{
    QTemporaryDir temporary; // a served file is deleted only in a temporary directory
    const QString served = temporary.filePath("huge.bin");
    writeActions({QJsonObject{{"name", "load_image"}, {"command", "true"}},
                  QJsonObject{{"name", "get_device_info"}, {"command", "echo " + served + " >&2"}}});
    // The digest must still be reading past 256 MiB when the stop comes.
    constexpr qint64 readBeforeStop = 256LL << 20;
    // Free space is measured where the upload lands, the temporary directory, which also holds the
    // served file's copy.
    const QStorageInfo storage(ServiceFiles::tmpDirectory());
    if (!storage.isValid() || storage.bytesAvailable() < 0) {
        GTEST_SKIP() << "the free space of " << ServiceFiles::tmpDirectory().toStdString()
                     << " cannot be read: Qt finds no mount point that holds it (a chroot whose root is none)";
    }
    // Needs more than 512 MiB free. The file is half the free space, capped at 64 GiB, so it
    // exceeds the 256 MiB that must be read before the stop.
    if (storage.bytesAvailable() / 2 <= readBeforeStop) {
        GTEST_SKIP() << "too little free space for a digest that outlasts a stop: " << storage.bytesAvailable()
                     << " bytes free in " << ServiceFiles::tmpDirectory().toStdString() << ", more than "
                     << 2 * readBeforeStop << " needed";
    }
    // Sparse, but a digest reads every byte: the larger, the longer a stop would otherwise wait.
    const qint64 size = std::min<qint64>(storage.bytesAvailable() / 2, 64LL << 30);
    // A single part that declares the whole size but carries one byte, with that byte's checksum.
    const QJsonObject upload{{"filename", "huge.bin"},
                             {"file_parts_count", "1"},
                             {"file_size", QString::number(size)},
                             {"file_part", "0"},
                             {"offset", "0"},
                             {"file_content", base64("a")},
                             {"checksum", base64(md5("a"))}};
    struct Case
    {
        const char* route;
        QJsonObject request;
        QString file;
        const char* context;
    };
    const Case cases[] = {
        {"load_image", upload, ServiceFiles::tmpDirectory() + "/huge.bin", "Unable to load file: "},
        {"get_device_info", {}, served, "Unable to process 'get_device_info' command: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        {
            // Recreated for each case, because the previous case's stop must have deleted it.
            QFile file(served);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(size));
        }
        startServing();
        auto request = std::async(std::launch::async,
                                  [this, &c] { return ServiceProcess::post(m_mainPort, c.route, c.request, 300); });
        // The rchar field in /proc/<pid>/io counts the bytes that the service has read; the stop
        // waits until it passes 256 MiB.
        const QString io = "/proc/" + QString::number(m_service.pid()) + "/io";
        const bool reading = waitFor(
            [&io] {
                QFile file(io);
                file.open(QIODevice::ReadOnly);
                const QByteArray text = file.readAll();
                const int at = text.indexOf("rchar: ");
                // For a line "rchar: 300000000\n", the number starts 7 characters after the match
                // and runs up to the newline.
                return at >= 0 && text.mid(at + 7, text.indexOf('\n', at) - at - 7).toLongLong() > readBeforeStop;
            },
            std::chrono::seconds(60));
        // The free space is there: a digest that never gets that far is a fault, not a reason to skip.
        EXPECT_TRUE(reading) << "the service read no more than " << readBeforeStop << " bytes within 60 s of a " << size
                             << "-byte digest, with " << storage.bytesAvailable() << " bytes free in "
                             << ServiceFiles::tmpDirectory().toStdString();

        m_service.signal(SIGTERM);
        const std::optional<int> status = m_service.waitForExit();
        EXPECT_EQ(status, 0) << m_service.output().toStdString();
        // If the service outlasts the 30 s wait, it is killed, so that request.get() below can
        // return.
        if (!status) {
            m_service.signal(SIGKILL); // so that the request below ends
            m_service.waitForExit();
        }
        const Reply reply = request.get();
        EXPECT_FALSE(QFile::exists(c.file));
        // The request ends with its reply before the server closes.
        EXPECT_EQ(reply.status, 200);
        const QByteArray error = decoded(reply.body["error_output"]);
        EXPECT_TRUE(error.startsWith(c.context)) << error.toStdString();
        EXPECT_TRUE(error.contains("the digest was interrupted: the service is stopping")) << error.toStdString();
    }
}

TEST_F(Service, AnsweredRenamesReachTheFileWithoutQueueingUp)
{
    startServing();
    const QString generalFile = ServiceFiles::cacheFile("velk-controller_general.json");
    // 8 clients × 250 renames = 2,000 requests. Each thread keeps its own client with Nagle's
    // delay off, so small requests are not held back.
    constexpr int clients = 8;
    constexpr int renames = 250;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([this, c, &answered] {
            httplib::Client client("127.0.0.1", m_mainPort);
            client.set_tcp_nodelay(true);
            for (int i = 0; i < renames; ++i) {
                const std::string body = QStringLiteral("{\"controller_name\":\"c%1-%2\"}").arg(c).arg(i).toStdString();
                const auto result = client.Post("/api/v1/set_controller_name", body, "application/json");
                if (result && result->status == 200) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every rename must have been answered with 200 before the saved file is compared.
    ASSERT_EQ(answered, clients * renames);
    const QJsonValue live = ServiceProcess::post(m_mainPort, "get_controller_name").body.value("controller_name");
    const auto savedName = [&generalFile] { return ServiceFiles::readJson(generalFile).value("name"); };
    // One save's time, not the time of a queue of 2,000 saves.
    EXPECT_TRUE(waitFor([&savedName, &live] { return savedName() == live; }, std::chrono::seconds(3)))
        << savedName().toString().toStdString() << " saved, " << live.toString().toStdString() << " in force";

    // Killed rather than stopped, so no exit save can write the name; the file must already hold
    // it.
    m_service.signal(SIGKILL);
    m_service.waitForExit();
    EXPECT_EQ(savedName(), live);
}

TEST_F(Service, ARenameAnsweredWhileTheDiskIsFullReachesTheFileWhenSpaceReturns)
{
    // A full disk stands in as a file-size limit on the running service: its writes then fail
    // with EFBIG, and SIGXFSZ, ignored here before the start, stays ignored in the service.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    startServing();
    std::signal(SIGXFSZ, previousHandler);
    const QString generalFile = ServiceFiles::cacheFile("velk-controller_general.json");
    const QJsonObject saved = ServiceFiles::readJson(generalFile);
    const auto pid = static_cast<pid_t>(m_service.pid());
    rlimit unlimited{};
    // Reads the service's current limits first, so the hard limit can be kept and the soft one
    // restored later.
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &unlimited), 0);
    // A soft limit of 16 bytes makes any larger write fail while leaving the hard limit as it was.
    const rlimit full{16, unlimited.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &full, nullptr), 0);

    // The rename is answered as done, although its save fails.
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "set_controller_name", {{"controller_name", "renamed"}}).body,
              (QJsonObject{{"exit_status", "NormalExit"}, {"exit_code", 0}}));
    ASSERT_TRUE(waitFor([this] {
        QCoreApplication::processEvents(); // lets the process object read the service's output
        return m_service.output().contains("Unable to save preferences: ");
    })) << m_service.output().toStdString();
    EXPECT_EQ(ServiceFiles::readJson(generalFile), saved);

    // Space returns: no later change and no exit is needed for the name to reach the file.
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
    const auto savedName = [&generalFile] { return ServiceFiles::readJson(generalFile).value("name"); };
    EXPECT_TRUE(waitFor([&savedName] { return savedName() == "renamed"; })) << savedName().toString().toStdString();
    m_service.signal(SIGKILL);
    m_service.waitForExit();
    EXPECT_EQ(savedName(), "renamed");
}

TEST_F(Service, ASwitchThatCannotRunChangesNothing)
{
    const QString ran = scratch("ran");
    writeActions({QJsonObject{{"name", "controller_update"}, {"command", "touch " + ran}}});
    startServing();
    const QString generalFile = ServiceFiles::cacheFile("velk-controller_general.json");
    const QJsonObject saved = ServiceFiles::readJson(generalFile);

    // A 200,000-character mode name is refused before the controller_update command runs, so "ran"
    // stays absent and the release type stays "stable".
    const Reply refused = ServiceProcess::post(m_mainPort, "set_developer_mode", {{"mode_name", QString(200000, 'a')}});
    EXPECT_EQ(refused.body["exit_status"], "CrashExit");
    EXPECT_TRUE(decoded(refused.body["error_output"]).startsWith("Unable to set release type: "));
    EXPECT_FALSE(QFile::exists(ran));
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "get_preferences").body["developer_mode"], "stable");

    // Commands still start, and a valid switch still works.
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "set_developer_mode", {{"mode_name", "beta"}}).body["exit_code"], 0);
    EXPECT_TRUE(QFile::exists(ran));
    stopCleanly();
    QJsonObject expected = saved;
    expected["release_type"] = "beta";
    EXPECT_EQ(ServiceFiles::readJson(generalFile), expected);
}

TEST_F(Service, PortInUseEndsWithStatus255AndSavesSettings)
{
    QTcpServer holder;
    // The test holds the main port, so the service cannot listen and must exit with 255 after
    // writing both settings files.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(m_mainPort)));
    m_service.start();
    EXPECT_EQ(m_service.waitForExit(), 255);
    EXPECT_TRUE(m_service.output().contains("Can't listen host: 127.0.0.1 port: " + QString::number(m_mainPort)));
    EXPECT_TRUE(QFile::exists(ServiceFiles::cacheFile("velk-controller_general.json")));
    EXPECT_EQ(ServiceFiles::readJson(ServiceFiles::configFile("velk-controller.json")).size(), 6);
}

TEST_F(Service, AValidAddressNotOnTheMachineEndsWithStatus255)
{
    // Bound, never sent to: a unique local IPv6 address that no interface of this machine holds.
    QString absent;
    const QList<QHostAddress> held = QNetworkInterface::allAddresses();
    // Starting at 0x7e57, the last group is raised until no interface holds the address. arg(last,
    // 0, 16) formats it in hex.
    for (int last = 0x7e57; absent.isEmpty(); ++last) {
        const QString candidate = QStringLiteral("fd00:7e57::%1").arg(last, 0, 16);
        if (!held.contains(QHostAddress(candidate))) {
            absent = candidate;
        }
    }
    writePreferences({{"host", absent}});
    m_service.start();
    EXPECT_EQ(m_service.waitForExit(), 255) << m_service.output().toStdString();
    EXPECT_TRUE(m_service.output().contains("Can't listen host: " + absent)) << m_service.output().toStdString();
    // The address passes the preferences check and fails only at the bind.
    EXPECT_FALSE(m_service.output().contains("Refused the preferences file"));
}

TEST_F(Service, DuplicateActionStopsStartUp)
{
    // Two actions named "a" end start-up with status 1, yet both settings files are still written.
    writeActions({QJsonObject{{"name", "a"}, {"command", "true"}}, QJsonObject{{"name", "a"}, {"command", "false"}}});
    m_service.start();
    EXPECT_EQ(m_service.waitForExit(), 1);
    const QString output = m_service.output();
    EXPECT_TRUE(output.contains("[fatal] Failed to initialize application: ")) << output.toStdString();
    EXPECT_TRUE(output.contains("exception::DuplicateEntity")) << output.toStdString();
    EXPECT_TRUE(QFile::exists(ServiceFiles::cacheFile("velk-controller_general.json")));
    EXPECT_EQ(ServiceFiles::readJson(ServiceFiles::configFile("velk-controller.json")).size(), 6);
}

TEST_F(Service, AnUnusablePortOrHostStopsStartUpAndLeavesTheFileAsWritten)
{
    struct Case
    {
        const char* name;
        QJsonObject preferences;
        QString said;
    };
    const Case cases[] = {
        {"port 0", {{"main_port", 0}}, "main_port: 0 is not a whole number from 1 to 65535"},
        {"port beyond 65535", {{"break_port", 70000}}, "break_port: 70000 is not"},
        {"fractional port", {{"main_port", 8080.5}}, "main_port: 8080.5 is not"},
        {"both ports the same",
         {{"break_port", m_mainPort}},
         QString("main_port and break_port: both %1").arg(m_mainPort)},
        {"empty host", {{"host", ""}}, "host: empty"},
        {"blank host", {{"host", " "}}, "host: \" \" is blank"},
        {"host with a NUL",
         {{"host", QString::fromLatin1("127.0.0.1\0x", 11)}},
         "host: \"127.0.0.1\\u0000x\" holds a control character"},
        {"host past 255", {{"host", "256.1.1.1"}}, "host: \"256.1.1.1\" is neither an IP address nor a host name"},
    };
    const QString path = ServiceFiles::configFile("velk-controller.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writePreferences(c.preferences);
        const QByteArray written = testsupport::readFile(path);
        // A fresh process per case, whose destructor kills it if it is still running.
        ServiceProcess service;
        service.start();
        EXPECT_EQ(service.waitForExit(), 1);
        const QString output = service.output();
        EXPECT_TRUE(output.contains("[fatal] Refused the preferences file " + path + ": " + c.said))
            << output.toStdString();
        // A refused file is left byte for byte as written, with no backup beside it.
        EXPECT_EQ(testsupport::readFile(path), written);
        EXPECT_FALSE(QFile::exists(path + ".bak"));
    }
}

TEST_F(Service, UnusableTimeLimitsAreReplacedByTheirDefaultsAndTheFileKept)
{
    // -1000 and 0 are outside the ranges, which start at 0 for process_timeout and at 1 for
    // file_receive_timeout, so 120000 and 150000 apply.
    writePreferences({{"process_timeout", -1000}, {"file_receive_timeout", 0}});
    const QString path = ServiceFiles::configFile("velk-controller.json");
    const QByteArray written = testsupport::readFile(path);
    writeActions({QJsonObject{{"name", "pause"}, {"command", "sleep 1"}}});
    startServing();
    // Before, every action without its own limit was ended after its first poll.
    const Reply paused = ServiceProcess::post(m_mainPort, "pause");
    // A one-second sleep must end normally under the default limit.
    EXPECT_EQ(paused.body["exit_status"], "NormalExit") << paused.text;
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "get_preferences").body["default_process_timeout"], 120000);
    stopCleanly();

    const QString output = m_service.output();
    for (const char* said :
         {"[warning] Preferences: process_timeout: -1000 is not a whole number from 0 to 2147483647: the default "
          "120000 is in force",
          "[warning] Preferences: file_receive_timeout: 0 is not a whole number from 1 to 2147483647: the default "
          "150000 is in force"}) {
        EXPECT_TRUE(output.contains(said)) << said << "\n" << output.toStdString();
    }
    const QJsonObject saved = ServiceFiles::readJson(path);
    EXPECT_EQ(saved["process_timeout"], 120000);
    EXPECT_EQ(saved["file_receive_timeout"], 150000);
    // The rewritten file holds the defaults, and the file as written is kept in the .bak file.
    EXPECT_EQ(testsupport::readFile(path + ".bak"), written);
}

TEST_F(Service, TerminationDuringACommandExitsCleanly)
{
    const QString started = scratch("started");
    writeActions(
        {QJsonObject{{"name", "wait"}, {"command", "touch " + started + "; sleep 300"}, {"process_timeout", 0}}});
    startServing();
    // The request waits up to 30 s for its reply, well below the command's 300 s sleep.
    auto waiting = std::async(std::launch::async, [this] { return ServiceProcess::post(m_mainPort, "wait", {}, 30); });
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));

    const auto stopping = std::chrono::steady_clock::now();
    stopCleanly();
    // The stop must end well before the sleep would, because it cancels the command.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(25)); // far below "sleep 300"
    // The stop cancels the command, and its request is answered before the server closes.
    const Reply reply = waiting.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(decoded(reply.body["error_output"]), "Process terminated by user");
    EXPECT_TRUE(QFile::exists(ServiceFiles::cacheFile("velk-controller_general.json")));
    EXPECT_EQ(ServiceFiles::readJson(ServiceFiles::configFile("velk-controller.json")).size(), 6);
}

TEST_F(Service, ChangesAnsweredDuringAStopAreInTheFileAfterExit)
{
    writeActions({QJsonObject{{"name", "controller_update"}, {"command", "true"}}});
    const QString generalFile = ServiceFiles::cacheFile("velk-controller_general.json");
    // About 1.8 MB that the service takes a tenth of a second or so to parse: the stop comes while
    // the change is in progress, after its body has arrived.
    std::string padding = "[1";
    // "[1" plus 899,999 times ",1" plus "]" is 1,800,001 bytes.
    for (int i = 1; i < 900000; ++i) {
        padding += ",1";
    }
    padding += ']';
    struct Case
    {
        const char* route;
        const char* requestKey;
        const char* savedKey;
    };
    const Case cases[] = {
        {"set_controller_name", "controller_name", "name"},
        // The stop usually cancels the switch's command: then the switch is refused, and not saved.
        {"set_developer_mode", "mode_name", "release_type"},
    };
    for (const Case& c : cases) {
        // Five rounds per route, since where the stop lands within the request varies from run to
        // run.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(c.route) + " round " + std::to_string(round));
            startServing();
            const QString value = QStringLiteral("changed-%1").arg(round);
            const std::string body =
                std::string("{\"") + c.requestKey + "\":\"" + value.toStdString() + "\",\"padding\":" + padding + "}";
            // Connection: close, so the reply ends when the service closes the socket.
            testsupport::RawConnection connection(m_mainPort, 60s);
            connection.send(testsupport::rawRequest("POST", std::string("/api/v1/") + c.route,
                                                    "Content-Type: application/json\r\nConnection: close\r\n", body));
            // 15 ms lets the body arrive; the stop then falls within the roughly 0.1 s of parsing.
            std::this_thread::sleep_for(15ms);
            m_service.signal(SIGTERM);
            const testsupport::RawReply reply = connection.readReply();
            // A failed exit ends the test, since later rounds would start on an unknown state.
            ASSERT_EQ(m_service.waitForExit(), 0) << m_service.output().toStdString();

            const std::string saved = ServiceFiles::readJson(generalFile).value(c.savedKey).toString().toStdString();
            const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
            // As the service itself judges a switch's command: started, and exited with 0.
            const bool done = reply.status == 200 && answer["exit_status"] == "NormalExit" && answer["exit_code"] == 0;
            if (done) {
                // A change answered as done must survive the stop.
                EXPECT_EQ(saved, value.toStdString()) << "answered as done, then lost at the stop";
            } else {
                // Refused: 503 when the stop came before the body was read, a failure reply when it
                // cancelled the switch's command.
                EXPECT_TRUE(reply.status == 503 || (reply.status == 200 && answer["exit_status"] == "CrashExit"))
                    << reply.status << " " << reply.body;
                // A refused change must not reach the file.
                EXPECT_NE(saved, value.toStdString()) << "refused, yet saved";
            }
        }
    }
}

TEST_F(Service, AStopSignalAtAnyMomentOfStartUpExitsCleanly)
{
    const QString generalFile = ServiceFiles::cacheFile("velk-controller_general.json");
    // The dumps directory is among the first things main makes, before the log and the ports;
    // before main runs, the dynamic loader holds the process and a signal ends it by default.
    const QString mainRuns = ServiceFiles::dumpsDirectory();
    // Each delay is counted from the moment the dumps directory appears.
    for (const int delay : {0, 1, 2, 5, 10, 20, 50, 100}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " ms after main made its directories");
        // Both are removed, so the dumps directory marks that main is running and the general file
        // marks that an exit save happened.
        QDir(mainRuns).removeRecursively();
        QFile::remove(generalFile);
        m_service.start();
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // Polls every 100 µs for up to 30 s, so the signal follows main's first step closely.
        while (!QFileInfo::exists(mainRuns) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(100us);
        }
        ASSERT_TRUE(QFileInfo::exists(mainRuns)) << m_service.output().toStdString();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        m_service.signal(SIGTERM);
        EXPECT_EQ(m_service.waitForExit(), 0) << m_service.output().toStdString();
        EXPECT_TRUE(QFile::exists(generalFile)) << "no exit save";
    }
}

TEST_F(Service, ASettingsFileThatIsNoRegularFileNeverHoldsUpStartUpOrAStop)
{
    const QJsonArray duplicateActions{QJsonObject{{"name", "a"}, {"command", "true"}},
                                      QJsonObject{{"name", "a"}, {"command", "true"}}};
    struct Case
    {
        const char* name;
        QString path;
        /// The preferences' own outcome (the defaults, 0.0.0.0) is seen through a start-up that
        /// stops before the ports listen.
        bool stopBeforeListening;
        int exitCode;
        QStringList said;
    };
    const Case cases[] = {
        {"log settings",
         ServiceFiles::configFile("velk-controller.log.ini"),
         false,
         1,
         {"An error occurred while configuring the log.", "not a regular file"}},
        {"actions",
         ServiceFiles::configFile("velk-controller-actions.json"),
         false,
         1,
         {"[fatal] Failed to initialize application: ", "not a regular file"}},
        {"preferences",
         ServiceFiles::configFile("velk-controller.json"),
         true,
         1,
         {"[warning] Unable to load preferences: ", "not a regular file", "[warning] Unable to save preferences: "}},
        {"general settings",
         ServiceFiles::cacheFile("velk-controller_general.json"),
         false,
         0,
         {"[warning] Unable to load preferences: ", "not a regular file", "[warning] Unable to save preferences: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFiles::reset();
        writePreferences();
        // The duplicate actions make start-up stop before listening, so the preferences case is
        // seen through its log lines alone.
        writeActions(c.stopBeforeListening ? duplicateActions : QJsonArray{});
        QFile::remove(c.path);
        // A FIFO in place of the file: opening it for reading would block until a writer appears.
        ASSERT_TRUE(testsupport::makeFifo(c.path));

        ServiceProcess service;
        service.start();
        // Only the general-settings case starts serving. The others wait for main to run, then
        // stop.
        if (c.exitCode == 0) {
            EXPECT_TRUE(service.waitUntilServing(m_mainPort)) << service.output().toStdString();
        } else {
            // A stop signal at start-up does not change how a start-up that fails ends.
            EXPECT_TRUE(waitFor([] { return QFileInfo::exists(ServiceFiles::dumpsDirectory()); }));
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.waitForExit(15000), c.exitCode) << service.output().toStdString();
        for (const QString& said : c.said) {
            EXPECT_TRUE(service.output().contains(said)) << said.toStdString() << "\n"
                                                         << service.output().toStdString();
        }
        const QFileInfo entry(c.path);
        // Still a FIFO afterwards, so no save replaced it with a regular file.
        EXPECT_TRUE(entry.exists() && !entry.isFile() && !entry.isDir()) << "the FIFO was replaced";
        EXPECT_FALSE(QFile::exists(c.path + ".bak"));
    }
}

TEST_F(Service, AnswersBesideSlowClientsAndRunningCommandsAndStopsAtOnce)
{
    constexpr int count = 64;
    const QString started = scratch("started");
    writeActions(
        {QJsonObject{{"name", "wait"}, {"command", "echo >> " + started + "; sleep 60"}, {"process_timeout", 0}}});
    startServing();
    // A keep-alive connection that is answered once, then left open and silent.
    testsupport::RawConnection idle(m_mainPort);
    idle.send("POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(idle.readReply().status, 200);

    // The slow clients and the commands from addresses of their own, each within its share.
    testsupport::SlowClients slowMain(m_mainPort, count, 1s, "127.0.0.2");
    testsupport::SlowClients slowBreak(m_breakPort, count, 1s, "127.0.0.2");
    std::vector<std::unique_ptr<testsupport::RawConnection>> commands;
    for (int i = 0; i < count; ++i) {
        commands.push_back(std::make_unique<testsupport::RawConnection>(m_mainPort, 10s, "127.0.0.3"));
        commands.back()->send("POST /api/v1/wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\n\r\n{}");
    }
    // Each command appends one line, so 64 lines mean all 64 are running.
    ASSERT_TRUE(waitFor([&started] { return testsupport::readFile(started).count('\n') == count; }, 30s));

    EXPECT_EQ(ServiceProcess::post(m_mainPort, "info", {}, 10).status, 200);
    // Without a body, as curl -X POST sends it.
    testsupport::RawConnection cancel(m_breakPort, 10s);
    // No Content-Length and no body.
    cancel.send("POST /api/v1/cancel_current_operation HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto cancelled = cancel.readReply();
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, "{}");

    // The slow clients go on sending, the idle one waits for its next request.
    m_service.signal(SIGTERM);
    // All of these must still end within 10 s.
    EXPECT_EQ(m_service.waitForExit(10000), 0) << m_service.output().toStdString();
}

TEST_F(Service, RaisesTheSoftDescriptorLimitToTheHardOne)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The test needs room to lower the soft limit to 256 below the hard one.
    if (own.rlim_max <= 256) {
        GTEST_SKIP() << "the hard descriptor limit leaves no room below it";
    }
    // The service inherits the lowered limit; this process gets its own back at once.
    testsupport::ScopedLimit lowered(RLIMIT_NOFILE, 256);
    ASSERT_TRUE(lowered.applied());
    m_service.start();
    // Lifted right after the start: the service has already inherited the lowered limit.
    lowered.lift();
    ASSERT_TRUE(m_service.waitUntilServing(m_mainPort)) << m_service.output().toStdString();

    const QString limits = QString::fromUtf8(testsupport::readFile(QString("/proc/%1/limits").arg(m_service.pid())));
    // In a line such as "Max open files  4096  4096", the first number is the soft limit and the
    // second the hard one; they must be equal.
    const QRegularExpressionMatch files = QRegularExpression(R"(Max open files\s+(\d+)\s+(\d+))").match(limits);
    ASSERT_TRUE(files.hasMatch()) << limits.toStdString();
    EXPECT_EQ(files.captured(1), files.captured(2));
    stopCleanly();
}

TEST_F(Service, CommandsBeyondWhatTheDescriptorLimitHoldsWaitTheirTurnBesideOtherRequests)
{
    const QString started = scratch("started");
    writeActions({QJsonObject{{"name", "wait"}, {"command", "echo >> " + started + "; sleep 2"}}});
    struct Case
    {
        unsigned long limit;
        int commands;
    };
    // Under 1024 a burst as large as the workers; under 256 a few commands, the port still open.
    const Case cases[] = {{1024, 256}, {256, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        QFile::remove(started);
        m_service.setDescriptorLimit(c.limit);
        startServing();
        std::vector<std::unique_ptr<testsupport::RawConnection>> commands;
        for (int i = 0; i < c.commands; ++i) {
            // 32 from each address, within an address's share of connections.
            const std::string source = "127.0.0." + std::to_string(2 + i / 32);
            commands.push_back(std::make_unique<testsupport::RawConnection>(m_mainPort, 120s, source));
            commands.back()->send("POST /api/v1/wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "application/json\r\nContent-Length: 2\r\n\r\n{}");
        }
        ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }, 30s));
        EXPECT_EQ(ServiceProcess::post(m_mainPort, "info", {}, 10).status, 200);

        int ran = 0;
        for (const auto& command : commands) {
            const testsupport::RawReply reply = command->readReply();
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
            // A run command replies with NormalExit and error_type "UnknownError"; any other reply
            // fails.
            if (reply.status == 200 && body["exit_status"] == "NormalExit" && body["error_type"] == "UnknownError") {
                ++ran;
            } else {
                ADD_FAILURE() << reply.status << " " << reply.body;
            }
        }
        EXPECT_EQ(ran, c.commands);
        EXPECT_EQ(testsupport::readFile(started).count('\n'), c.commands);
        stopCleanly();
        // For a limit of 1024, (1024 − 64) / 3 = 320 connections per port; for 256, it is 64.
        EXPECT_TRUE(m_service.output().contains(
            QStringLiteral("Descriptor limit %1: up to %2 connections per port").arg(c.limit).arg((c.limit - 64) / 3)))
            << m_service.output().toStdString();
    }
}

TEST_F(Service, SlowHeadsFromManyAddressesLeaveBothPortsAnswering)
{
    startServing();
    // Five addresses, each within its share, with more heads in all than a port has workers,
    // each head growing by a byte every second: never silent long enough to be timed out.
    std::vector<std::unique_ptr<testsupport::RawConnection>> slow;
    for (const int port : {m_mainPort, m_breakPort}) {
        for (int address = 0; address < 5; ++address) {
            // 5 addresses × 60 heads × 2 ports make 600 unfinished requests.
            for (int i = 0; i < 60; ++i) {
                slow.push_back(
                    std::make_unique<testsupport::RawConnection>(port, 10s, "127.0.0." + std::to_string(2 + address)));
                // The header line is left open, so each request stays incomplete.
                slow.back()->send("POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
            }
        }
    }
    std::atomic<bool> done{false};
    std::thread trickle([&slow, &done] {
        // Sends one byte per connection each second, for at most 12 s or until done is set.
        for (int second = 0; second < 12 && !done; ++second) {
            std::this_thread::sleep_for(1s);
            for (const auto& connection : slow) {
                connection->send("x");
            }
        }
    });
    // After 2 s, both ports must still answer within 5 s.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ServiceProcess::post(m_mainPort, "info", {}, 5).status, 200);
    EXPECT_EQ(ServiceProcess::post(m_breakPort, "cancel_current_operation", {}, 5).status, 200);
    done = true;
    trickle.join();
    stopCleanly();
}

TEST_F(Service, ACancelAlsoEndsTheCommandsWhoseRequestsWaitForAWorker)
{
    const QString started = scratch("started");
    writeActions({QJsonObject{{"name", "wait"}, {"command", "echo >> " + started + "; sleep 60"}}});
    // 4096 descriptors: 224 commands run at once, and more connections than the 256 workers.
    constexpr int running = 224;
    constexpr int requests = 256 + 8;
    m_service.setDescriptorLimit(4096);
    startServing();
    std::vector<std::unique_ptr<testsupport::RawConnection>> commands;
    for (int i = 0; i < requests; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i / 32);
        commands.push_back(std::make_unique<testsupport::RawConnection>(m_mainPort, 120s, source));
        commands.back()->send("POST /api/v1/wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
    // At least 224 commands running means every worker is taken.
    ASSERT_TRUE(waitFor([&started] { return testsupport::readFile(started).count('\n') >= running; }, 60s));
    // Every worker is taken: the last requests wait for one.
    EXPECT_EQ(ServiceProcess::post(m_breakPort, "cancel_current_operation").status, 200);

    // Both the running requests and the waiting ones must get exactly this cancel reply.
    const QJsonObject cancelled{{"exit_status", "CrashExit"}, {"error_output", base64("Process terminated by user")}};
    for (const auto& command : commands) {
        const testsupport::RawReply reply = command->readReply();
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object(), cancelled) << reply.body;
    }
    // Those that waited never ran their command.
    EXPECT_EQ(testsupport::readFile(started).count('\n'), running);
    stopCleanly();
}

TEST_F(Service, CommandsPastTheOutputCapAreStoppedWithTheirGroups)
{
    constexpr int count = 8;
    const QString sleepers = scratch("sleepers");
    // Each leaves a sleeper in its group, which keeps the shell waiting until the group is stopped.
    writeActions({QJsonObject{{"name", "flood"},
                              {"command", "sleep 300 & echo $! >> " + sleepers + "; head -c 100000000 /dev/zero; wait"},
                              {"process_timeout", 30000}}});
    startServing();
    std::vector<std::future<Reply>> floods;
    for (int i = 0; i < count; ++i) {
        floods.push_back(std::async(std::launch::async, [this] { return ServiceProcess::post(m_mainPort, "flood"); }));
    }
    for (auto& flood : floods) {
        const Reply reply = flood.get();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(
            reply.body,
            (QJsonObject{{"exit_status", "CrashExit"},
                         {"error_output",
                          base64("Unable to run the command: its output passed 4194304 bytes, so it was stopped")}}));
    }
    const QList<QByteArray> pids = testsupport::readFile(sleepers).trimmed().split('\n');
    ASSERT_EQ(pids.size(), count);
    for (const QByteArray& pid : pids) {
        // Each sleeper's pid must die, which shows the whole group was stopped, not just the
        // shell.
        EXPECT_TRUE(waitFor([pid] { return !testsupport::isProcessAlive(pid.toLongLong()); })) << pid.toStdString();
    }
    // Each command's output was dropped at the cap, not held whole (100 MB each).
    const QString status = QString::fromUtf8(testsupport::readFile(QString("/proc/%1/status").arg(m_service.pid())));
    const QRegularExpressionMatch peak = QRegularExpression(R"(VmHWM:\s+(\d+) kB)").match(status);
    ASSERT_TRUE(peak.hasMatch()) << status.toStdString();
    // VmHWM is in kB, so the limit is 512 MiB. Eight outputs held whole, 800 MB, would exceed it.
    EXPECT_LT(peak.captured(1).toLongLong(), 512 * 1024);
    stopCleanly();
}

TEST_F(Service, CrashLeavesOneReadableMinidump)
{
    const QString trigger = scratch("crash-now");
    // The preload starts a thread that polls for the trigger file every 10 ms.
    m_service.start({}, {QStringLiteral("LD_PRELOAD=") + VELK_CRASH_INJECTION, "VELK_CRASH_TRIGGER=" + trigger});
    ASSERT_TRUE(m_service.waitUntilServing(m_mainPort)) << m_service.output().toStdString();
    // Creating the trigger makes the preloaded thread write through a null pointer.
    QFile(trigger).open(QIODevice::WriteOnly);
    // 128 + SIGSEGV, as ServiceProcess::waitForExit reports a crash.
    EXPECT_EQ(m_service.waitForExit(), 128 + SIGSEGV);

    const QStringList dumps = QDir(ServiceFiles::dumpsDirectory()).entryList({"*.dmp"}, QDir::Files);
    // Exactly one dump file must be written.
    ASSERT_EQ(dumps.size(), 1);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{8}-[0-9a-f]{8}\\.dmp$")
                    .match(dumps.first())
                    .hasMatch())
        << dumps.first().toStdString();
    QProcess stackwalk;
    // The stack walker must read the dump and report SIGSEGV as the crash reason.
    stackwalk.start(VELK_MINIDUMP_STACKWALK, {ServiceFiles::dumpsDirectory() + "/" + dumps.first()});
    ASSERT_TRUE(stackwalk.waitForFinished(60000));
    EXPECT_TRUE(stackwalk.readAllStandardOutput().contains("Crash reason:  SIGSEGV"));
}
