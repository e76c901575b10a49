// Upload and download throughput of the running service's file transfer in parts, over its routes
// on loopback, each against two references measured in the same run: a bare cpp-httplib server
// in this process that receives exactly the same requests and answers exactly the same reply
// bytes without doing any work (the transport ceiling), and `md5sum` of the same file. Also the
// peak resident memory of the service.
//   upload_download_bench <main port> <service pid> <work dir> [file MiB = 256] [part MiB = 1] [rounds = 3]
//
// The service's actions must be "load_image" running `true` and "get_service_logs" naming
// <work dir>/served.bin on its error output (bench/upload_download.sh sets this up).
// Each request goes to both sides, one right after the other. Timed: each exchange, from the
// first byte sent to the last byte of the reply received, over one keep-alive connection per side
// (opened again when the server closes it); not timed:
// reading the source file, composing the requests and the expected replies, and decoding.
// Every reply of the service must equal, byte for byte, the reply that Qt's JSON writer composes
// for it: the benchmark fails otherwise.

#include "httpconnector/Httplib.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 mebibyte = 1024 * 1024;

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "upload_download_bench: %s\n", what);
    std::exit(1);
}

/// Peak resident set of the process in KiB (VmHWM).
long peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

/// Pseudo-random content, written part by part; gives the raw MD5 digest.
QByteArray writeSourceFile(const QString& path, qint64 size, qint64 partSize)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail("cannot write the source file");
    }
    std::mt19937_64 random(42);
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray chunk(static_cast<int>(partSize), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += partSize) {
        auto* words = reinterpret_cast<std::uint64_t*>(chunk.data());
        std::generate(words, words + partSize / 8, std::ref(random));
        const QByteArray part = chunk.left(static_cast<int>(std::min(partSize, size - written)));
        hash.addData(part);
        file.write(part);
    }
    return hash.result();
}

double md5sumSeconds(const QString& path)
{
    QProcess process;
    const auto start = Clock::now();
    process.start("md5sum", {path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        fail("md5sum failed");
    }
    return seconds(Clock::now() - start);
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

/// A keep-alive HTTP/1.1 client that writes each request whole and reads replies in large
/// blocks, so that the client's own costs stay small beside the server's. When a reply says
/// "Connection: close" (the library ends a connection after a few requests), or when the
/// connection has been idle long enough for the server to drop it, the next request opens a new
/// connection.
class Connection
{
public:
    explicit Connection(int port)
        : m_port(port)
    {
    }
    ~Connection() { disconnect(); }

    /// The reply body of a POST; fails the benchmark on anything but 200.
    QByteArray post(const char* route, const QByteArray& body)
    {
        if (m_socket >= 0 && Clock::now() - m_lastUsed > idleLimit) {
            disconnect();
        }
        if (m_socket < 0) {
            connect();
        }
        QByteArray request = QByteArray("POST /api/v1/") + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                             + "\r\n\r\n";
        request += body;
        for (qint64 sent = 0; sent < request.size();) {
            const ssize_t n = ::send(m_socket, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                fail("send failed");
            }
            sent += n;
        }
        int headerEnd = -1;
        while ((headerEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
            receive();
        }
        const QByteArray headers = m_buffer.left(headerEnd).toLower();
        if (!headers.startsWith("http/1.1 200")) {
            fail("a request failed");
        }
        const int lengthAt = headers.indexOf("content-length:");
        const qint64 length =
            headers.mid(lengthAt + 15, headers.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toLongLong();
        while (m_buffer.size() < headerEnd + 4 + length) {
            receive();
        }
        const QByteArray reply = m_buffer.mid(headerEnd + 4, static_cast<int>(length));
        m_buffer.remove(0, static_cast<int>(headerEnd + 4 + length));
        if (headers.contains("\r\nconnection: close")) {
            disconnect();
        }
        m_lastUsed = Clock::now();
        return reply;
    }

private:
    void connect()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            fail("cannot connect");
        }
    }

    void disconnect()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
        m_buffer.clear();
    }

    void receive()
    {
        const int before = m_buffer.size();
        m_buffer.resize(before + receiveBlock);
        const ssize_t n = ::recv(m_socket, m_buffer.data() + before, receiveBlock, 0);
        if (n <= 0) {
            fail("the connection ended");
        }
        m_buffer.resize(before + static_cast<int>(n));
    }

    static constexpr int receiveBlock = 1 << 20;
    /// Well below the library's keep-alive time-out (5 s).
    static constexpr auto idleLimit = std::chrono::seconds(1);
    int m_port;
    int m_socket = -1;
    Clock::time_point m_lastUsed;
    QByteArray m_buffer;
};

/// The transport ceiling: a bare cpp-httplib server that reads each request as the library does
/// and answers the reply bytes it was handed before the request, moved into the response, so it
/// moves the same bytes as the service and does no work of its own.
class BareServer
{
public:
    BareServer()
    {
        m_server.set_tcp_nodelay(true);
        m_server.Post("/api/v1/.*", [this](const httplib::Request& /*request*/, httplib::Response& response) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            response.body = std::move(m_reply);
            response.set_header("Content-Type", "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~BareServer()
    {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }

    /// The body of the reply to the next request.
    void setReply(const QByteArray& reply)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_reply.assign(reply.constData(), static_cast<std::size_t>(reply.size()));
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_reply;
};

/// One side of the comparison: the service, or the bare server answering what the service must.
class Target
{
public:
    Target(int port, BareServer* bare)
        : m_connection(port)
        , m_bare(bare)
    {
    }

    /// Seconds spent in the exchange. The service's reply must equal expected; the bare server
    /// answers expected.
    double exchange(const char* route, const QByteArray& body, const QByteArray& expected)
    {
        if (m_bare != nullptr) {
            m_bare->setReply(expected);
        }
        const auto start = Clock::now();
        const QByteArray reply = m_connection.post(route, body);
        const double spent = seconds(Clock::now() - start);
        if (reply != expected) {
            std::fprintf(stderr,
                         "route %s: the reply differs from the expected one:\n  got      %.200s\n  expected %.200s\n",
                         route, reply.constData(), expected.constData());
            fail("a reply is not the expected JSON");
        }
        return spent;
    }

private:
    Connection m_connection;
    BareServer* m_bare;
};

/// Seconds spent in the exchanges of one transfer, on each side.
struct Spent
{
    double service = 0;
    double bare = 0;
};

/// Sends every request to both sides, one right after the other and alternating which goes
/// first, so that both meet the same load on a shared machine.
class Bench
{
public:
    Bench(Target& service, Target& bare, const QString& source, const QString& servedPath, qint64 size, qint64 partSize,
          QByteArray digest)
        : m_service(service)
        , m_bare(bare)
        , m_source(source)
        , m_servedPath(servedPath)
        , m_size(size)
        , m_partSize(partSize)
        , m_digest(std::move(digest))
    {
    }

    Spent upload()
    {
        QFile file(m_source);
        if (!file.open(QIODevice::ReadOnly)) {
            fail("cannot read the source file");
        }
        const qint64 parts = (m_size + m_partSize - 1) / m_partSize;
        Spent spent;
        for (qint64 index = 0; index < parts; ++index) {
            const QByteArray content = file.read(m_partSize);
            const bool last = index == parts - 1;
            QJsonObject expected{{"exit_status", "NormalExit"}, {"bytes_written", content.size()}};
            if (last) {
                // The reply of the action's command, `true`.
                expected.insert("exit_code", 0);
                expected.insert("error_type", "UnknownError");
                expected.insert("error_output", "");
                expected.insert("process_output", "");
            }
            exchange(spent, "load_image", uploadRequest(index, parts, content, last), compact(expected));
        }
        return spent;
    }

    Spent download()
    {
        // The download deletes what it served: serve a link to the source.
        QFile::remove(m_servedPath);
        if (::link(QFile::encodeName(m_source).constData(), QFile::encodeName(m_servedPath).constData()) != 0) {
            fail("cannot link the served file");
        }
        QFile file(m_source);
        if (!file.open(QIODevice::ReadOnly)) {
            fail("cannot read the source file");
        }
        const QJsonObject started{
            {"exit_status", "NormalExit"},  {"exit_code", 0},
            {"error_type", "UnknownError"}, {"error_output", base64(QFile::encodeName(m_servedPath) + "\n")},
            {"process_output", ""},         {"file_size", QString::number(m_size)}};
        Spent spent;
        exchange(spent, "get_service_logs", "{}", compact(started));
        for (qint64 offset = 0; offset < m_size; offset += m_partSize) {
            const QByteArray body =
                compact(QJsonObject{{"offset", QString::number(offset)}, {"length", QString::number(m_partSize)}});
            const QJsonObject part{{"exit_status", "NormalExit"},
                                   {"exit_code", 0},
                                   {"file_content", base64(file.read(m_partSize))},
                                   {"checksum", base64(m_digest)}};
            exchange(spent, "get_service_logs_part", body, compact(part));
        }
        exchange(spent, "cancel_service_logs_loading", "{}", compact(QJsonObject{{"filename", m_servedPath}}));
        return spent;
    }

private:
    void exchange(Spent& spent, const char* route, const QByteArray& body, const QByteArray& expected)
    {
        if (m_serviceFirst) {
            spent.service += m_service.exchange(route, body, expected);
            spent.bare += m_bare.exchange(route, body, expected);
        } else {
            spent.bare += m_bare.exchange(route, body, expected);
            spent.service += m_service.exchange(route, body, expected);
        }
        m_serviceFirst = !m_serviceFirst;
    }

    QByteArray uploadRequest(qint64 index, qint64 parts, const QByteArray& content, bool last) const
    {
        QJsonObject request{{"filename", "bench-upload.bin"},
                            {"file_parts_count", QString::number(parts)},
                            {"file_size", QString::number(m_size)},
                            {"file_part", QString::number(index)},
                            {"offset", QString::number(index * m_partSize)},
                            {"file_content", base64(content)}};
        if (last) {
            request.insert("checksum", base64(m_digest));
        }
        return compact(request);
    }

    Target& m_service;
    Target& m_bare;
    bool m_serviceFirst = true;
    QString m_source;
    QString m_servedPath;
    qint64 m_size;
    qint64 m_partSize;
    QByteArray m_digest;
};

struct Samples
{
    std::vector<double> service;
    std::vector<double> bare;

    void add(const Spent& spent)
    {
        service.push_back(spent.service);
        bare.push_back(spent.bare);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.size() < 3) {
        fail("usage: upload_download_bench <main port> <service pid> <work dir> [file MiB] [part MiB] [rounds]");
    }
    const int port = arguments.at(0).toInt();
    const qint64 servicePid = arguments.at(1).toLongLong();
    const QString work = arguments.at(2);
    const auto number = [&arguments](int index, int fallback) {
        return index < arguments.size() ? std::max(1, arguments.at(index).toInt()) : fallback;
    };
    const qint64 size = number(3, 256) * mebibyte;
    const qint64 partSize = number(4, 1) * mebibyte;
    const int rounds = number(5, 3);

    // In the work directory, so that md5sum, the upload and the download use one file system.
    const QString source = work + "/source.bin";
    const QByteArray digest = writeSourceFile(source, size, partSize);

    BareServer bareServer;
    Target service(port, nullptr);
    Target bare(bareServer.port(), &bareServer);
    Bench bench(service, bare, source, work + "/served.bin", size, partSize, digest);
    std::vector<double> md5sum;
    Samples upload;
    Samples download;
    for (int round = 0; round < rounds; ++round) {
        md5sum.push_back(md5sumSeconds(source));
        upload.add(bench.upload());
        download.add(bench.download());
    }
    QFile::remove(source);

    const double mib = static_cast<double>(size) / mebibyte;
    const double md5Rate = mib / median(md5sum);
    const double peakMiB = peakResidentKiB(servicePid) / 1024.0;
    const double memoryLimit = 64.0 + 8.0 * static_cast<double>(partSize) / mebibyte;
    std::printf("file %.0f MiB in %.0f MiB parts over loopback HTTP, one keep-alive connection, median of %d rounds\n",
                mib, partSize / double(mebibyte), rounds);
    std::printf("md5sum of the file: %8.1f MiB/s\n", md5Rate);
    std::printf("%-9s %14s %16s %10s %10s\n", "", "service", "bare transport", "to bare", "to md5sum");
    bool met = peakMiB < memoryLimit;
    const auto row = [&met, mib, md5Rate](const char* name, const Samples& samples) {
        const double serviceRate = mib / median(samples.service);
        const double bareRate = mib / median(samples.bare);
        std::printf("%-9s %8.1f MiB/s %10.1f MiB/s %9.2fx %9.2fx\n", name, serviceRate, bareRate,
                    serviceRate / bareRate, serviceRate / md5Rate);
        met = met && serviceRate / bareRate >= 0.6 && serviceRate / md5Rate >= 0.33;
    };
    row("upload", upload);
    row("download", download);
    std::printf("targets: >= 0.60x bare transport, >= 0.33x md5sum\n");
    std::printf("service peak RSS: %.1f MiB (target < %.0f MiB)\n", peakMiB, memoryLimit);
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 2;
}
