// Upload and download throughput of the running service's file transfer in parts, over its routes
// on loopback, each against `md5sum` of the same file in the same run, and the peak resident
// memory of the service.
//   upload_download_bench <main port> <service pid> <work dir> [file MiB = 256] [part MiB = 1] [rounds = 3]
//
// The service's actions must be "load_image" (any command that succeeds) and "get_service_logs"
// naming <work dir>/served.bin on its error output (bench/upload_download.sh sets this up).
// Timed: each request's exchange with the service, from the first byte sent to the last byte of
// the reply received; not timed: reading the source file, composing the requests and decoding
// the replies, which is the client's own work.


#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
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

/// One keep-alive HTTP/1.1 connection that writes each request whole and reads replies in large
/// blocks, so that the client's own costs stay small beside the service's.
class Connection
{
public:
    explicit Connection(int port)
        : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            fail("cannot connect");
        }
    }
    ~Connection() { ::close(m_socket); }

    /// The reply body of a POST; fails the benchmark on anything but 200.
    QByteArray post(const char* route, const QByteArray& body)
    {
        QByteArray request = QByteArray("POST /api/v1/") + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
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
        const qint64 length = headers.mid(lengthAt + 15, headers.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toLongLong();
        while (m_buffer.size() < headerEnd + 4 + length) {
            receive();
        }
        const QByteArray reply = m_buffer.mid(headerEnd + 4, static_cast<int>(length));
        m_buffer.remove(0, static_cast<int>(headerEnd + 4 + length));
        return reply;
    }

private:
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
    int m_socket;
    QByteArray m_buffer;
};

class Bench
{
public:
    Bench(int port, const QString& source, qint64 size, qint64 partSize, QByteArray digest)
        : m_port(port)
        , m_source(source)
        , m_size(size)
        , m_partSize(partSize)
        , m_digest(std::move(digest))
    {
    }

    double uploadSeconds()
    {
        QFile file(m_source);
        if (!file.open(QIODevice::ReadOnly)) {
            fail("cannot read the source file");
        }
        const qint64 parts = (m_size + m_partSize - 1) / m_partSize;
        Clock::duration spent{};
        QJsonObject reply;
        for (qint64 index = 0; index < parts; ++index) {
            const QByteArray body = uploadRequest(index, parts, file.read(m_partSize));
            const auto start = Clock::now();
            const QByteArray replyText = exchange("load_image", body);
            spent += Clock::now() - start;
            reply = QJsonDocument::fromJson(replyText).object();
        }
        if (reply.value("exit_status") != "NormalExit" || reply.value("exit_code") != 0) {
            fail("the upload did not complete");
        }
        return seconds(spent);
    }

    double downloadSeconds(const QString& servedPath)
    {
        // The download deletes what it served: serve a link to the source.
        QFile::remove(servedPath);
        if (::link(QFile::encodeName(m_source).constData(), QFile::encodeName(servedPath).constData()) != 0) {
            fail("cannot link the served file");
        }
        QCryptographicHash received(QCryptographicHash::Md5);

        auto start = Clock::now();
        const QByteArray startedText = exchange("get_service_logs", "{}");
        Clock::duration spent = Clock::now() - start;
        const QJsonObject started = QJsonDocument::fromJson(startedText).object();
        if (started.value("file_size") != QString::number(m_size)) {
            fail("the download did not start");
        }
        for (qint64 offset = 0; offset < m_size; offset += m_partSize) {
            const QByteArray body = QJsonDocument(QJsonObject{{"offset", QString::number(offset)},
                                                              {"length", QString::number(m_partSize)}})
                                        .toJson(QJsonDocument::Compact);
            start = Clock::now();
            const QByteArray partText = exchange("get_service_logs_part", body);
            spent += Clock::now() - start;
            const QJsonObject part = QJsonDocument::fromJson(partText).object();
            const QByteArray content = QByteArray::fromBase64(part.value("file_content").toString().toLatin1());
            received.addData(content);
            if (offset == 0 && QByteArray::fromBase64(part.value("checksum").toString().toLatin1()) != m_digest) {
                fail("the served digest is wrong");
            }
        }
        start = Clock::now();
        exchange("cancel_service_logs_loading", "{}");
        spent += Clock::now() - start;
        if (received.result() != m_digest) {
            fail("the downloaded bytes differ");
        }
        return seconds(spent);
    }

private:
    /// The service closes a keep-alive connection after a few requests: one connection per request
    /// keeps the figures free of that.
    QByteArray exchange(const char* route, const QByteArray& body) { return Connection(m_port).post(route, body); }

    QByteArray uploadRequest(qint64 index, qint64 parts, const QByteArray& content) const
    {
        QJsonObject request{{"filename", "bench-upload.bin"},
                            {"file_parts_count", QString::number(parts)},
                            {"file_size", QString::number(m_size)},
                            {"file_part", QString::number(index)},
                            {"offset", QString::number(index * m_partSize)},
                            {"file_content", QString::fromLatin1(content.toBase64())}};
        if (index == parts - 1) {
            request.insert("checksum", QString::fromLatin1(m_digest.toBase64()));
        }
        return QJsonDocument(request).toJson(QJsonDocument::Compact);
    }

    int m_port;
    QString m_source;
    qint64 m_size;
    qint64 m_partSize;
    QByteArray m_digest;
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

    Bench bench(port, source, size, partSize, digest);
    std::vector<double> md5sum;
    std::vector<double> upload;
    std::vector<double> download;
    for (int round = 0; round < rounds; ++round) {
        md5sum.push_back(md5sumSeconds(source));
        upload.push_back(bench.uploadSeconds());
        download.push_back(bench.downloadSeconds(work + "/served.bin"));
    }

    const double mib = static_cast<double>(size) / mebibyte;
    const double reference = mib / median(md5sum);
    const double uploadRate = mib / median(upload);
    const double downloadRate = mib / median(download);
    QFile::remove(source);
    const double peakMiB = peakResidentKiB(servicePid) / 1024.0;
    const double memoryLimit = 64.0 + 8.0 * static_cast<double>(partSize) / mebibyte;
    std::printf("file %.0f MiB in %.0f MiB parts over loopback HTTP, median of %d rounds\n", mib,
                partSize / double(mebibyte), rounds);
    std::printf("md5sum:    %8.1f MiB/s\n", reference);
    std::printf("upload:    %8.1f MiB/s   ratio %.2f (target >= 0.33)\n", uploadRate, uploadRate / reference);
    std::printf("download:  %8.1f MiB/s   ratio %.2f (target >= 0.33)\n", downloadRate, downloadRate / reference);
    std::printf("service peak RSS: %.1f MiB (target < %.0f MiB)\n", peakMiB, memoryLimit);
    const bool met = uploadRate / reference >= 0.33 && downloadRate / reference >= 0.33 && peakMiB < memoryLimit;
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 2;
}
