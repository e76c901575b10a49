// Upload and download throughput of the command service's file transfer in parts, each against
// `md5sum` of the same file in the same run, and the peak resident memory of the process.
//   upload_download_bench [file MiB = 256] [part MiB = 1] [rounds = 3] [--default-allocator]
//
// The allocator is tuned as the service's start-up tunes it, unless --default-allocator is given.
//
// The requests go straight to the handlers that the upload and download routes call; the HTTP
// transport and the JSON text of requests and replies are not part of the figures. Only the
// handlers' time is counted: building requests and checking replies is the client's work.

#include "CommandsHandlerTestAccess.h"
#include "velk-controller/Allocator.h"
#include "velk-controller/Paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Action = velkcontroller::CommandsHandler::ActionParameters;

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

/// Peak resident set of this process in KiB (VmHWM).
long peakResidentKiB()
{
    QFile status("/proc/self/status");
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

class Bench
{
public:
    Bench(const QString& source, qint64 size, qint64 partSize, QByteArray digest)
        : m_source(source)
        , m_size(size)
        , m_partSize(partSize)
        , m_digest(std::move(digest))
        , m_handler(velkcontroller::CommandsHandlerTestAccess::create(
              velkcore::ControllerGeneralSettings{"id", "name", "stable"}, velkcontroller::Preferences()))
        , m_access(*m_handler)
    {
    }

    double uploadSeconds()
    {
        QFile file(m_source);
        if (!file.open(QIODevice::ReadOnly)) {
            fail("cannot read the source file");
        }
        const Action action{"load_image", "true", -1};
        const qint64 parts = (m_size + m_partSize - 1) / m_partSize;
        Clock::duration spent{};
        QJsonObject reply;
        for (qint64 index = 0; index < parts; ++index) {
            const QJsonObject request = uploadRequest(index, parts, file.read(m_partSize));
            const auto start = Clock::now();
            reply = m_access.loadFile(action, request);
            spent += Clock::now() - start;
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
        const Action action{"get_service_logs", "printf '%s\\n' " + servedPath + " >&2", -1};
        QCryptographicHash received(QCryptographicHash::Md5);

        auto start = Clock::now();
        const QJsonObject started = m_access.processGetFileRequest(action, {});
        Clock::duration spent = Clock::now() - start;
        if (started.value("file_size") != QString::number(m_size)) {
            fail("the download did not start");
        }
        for (qint64 offset = 0; offset < m_size; offset += m_partSize) {
            const QJsonObject request{{"offset", QString::number(offset)}, {"length", QString::number(m_partSize)}};
            start = Clock::now();
            const QJsonObject part = m_access.getFilePart("get_service_logs", request);
            spent += Clock::now() - start;
            received.addData(QByteArray::fromBase64(part.value("file_content").toString().toLatin1()));
            if (offset == 0 && QByteArray::fromBase64(part.value("checksum").toString().toLatin1()) != m_digest) {
                fail("the served digest is wrong");
            }
        }
        start = Clock::now();
        m_access.cancelFileDownload("get_service_logs");
        spent += Clock::now() - start;
        if (received.result() != m_digest) {
            fail("the downloaded bytes differ");
        }
        return seconds(spent);
    }

private:
    QJsonObject uploadRequest(qint64 index, qint64 parts, const QByteArray& content) const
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
        return request;
    }

    QString m_source;
    qint64 m_size;
    qint64 m_partSize;
    QByteArray m_digest;
    std::unique_ptr<velkcontroller::CommandsHandler> m_handler;
    velkcontroller::CommandsHandlerTestAccess m_access;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList numbers = application.arguments().mid(1);
    const bool defaultAllocator = numbers.removeAll("--default-allocator") > 0;
    if (!defaultAllocator && !velkcontroller::tuneAllocatorForLargeMessages()) {
        fail("the allocator refused its settings");
    }
    const auto number = [&numbers](int index, int fallback) {
        return index < numbers.size() ? std::max(1, numbers.at(index).toInt()) : fallback;
    };
    const qint64 size = number(0, 256) * mebibyte;
    const qint64 partSize = number(1, 1) * mebibyte;
    const int rounds = number(2, 3);

    if (!QDir().mkpath(QString::fromStdString(appkit::tmpPath()))) {
        fail("cannot create the temporary directory");
    }
    // Beside the upload directory, so that all three read from the same file system.
    QTemporaryDir work(QString::fromStdString(appkit::tmpPath()) + "/../bench-XXXXXX");
    const QString source = work.filePath("source.bin");
    const QByteArray digest = writeSourceFile(source, size, partSize);

    Bench bench(source, size, partSize, digest);
    std::vector<double> md5sum;
    std::vector<double> upload;
    std::vector<double> download;
    for (int round = 0; round < rounds; ++round) {
        md5sum.push_back(md5sumSeconds(source));
        upload.push_back(bench.uploadSeconds());
        download.push_back(bench.downloadSeconds(work.filePath("served.bin")));
    }

    const double mib = static_cast<double>(size) / mebibyte;
    const double reference = mib / median(md5sum);
    const double uploadRate = mib / median(upload);
    const double downloadRate = mib / median(download);
    const double peakMiB = peakResidentKiB() / 1024.0;
    const double memoryLimit = 64.0 + 8.0 * static_cast<double>(partSize) / mebibyte;
    std::printf("file %.0f MiB in %.0f MiB parts, median of %d rounds, %s allocator\n", mib,
                partSize / double(mebibyte), rounds, defaultAllocator ? "default" : "service's");
    std::printf("md5sum:    %8.1f MiB/s\n", reference);
    std::printf("upload:    %8.1f MiB/s   ratio %.2f (target >= 0.33)\n", uploadRate, uploadRate / reference);
    std::printf("download:  %8.1f MiB/s   ratio %.2f (target >= 0.33)\n", downloadRate, downloadRate / reference);
    std::printf("peak RSS:  %8.1f MiB     (target < %.0f MiB)\n", peakMiB, memoryLimit);
    const bool met = uploadRate / reference >= 0.33 && downloadRate / reference >= 0.33 && peakMiB < memoryLimit;
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 2;
}
