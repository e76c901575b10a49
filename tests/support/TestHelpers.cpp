/*
 * Stand-alone helpers for tests: file writing and reading that report through gtest, polling
 * waits, FIFO and process probes, the Base64 and MD5 forms of the command service's replies, and
 * toggling the immutable flag through the Linux ioctl. None keeps shared state; each opens and
 * closes its own descriptors.
 */
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <future>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    // A short write fails the assertion, since write returns the byte count.
    ASSERT_EQ(file.write(content), content.size()) << path.toStdString();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString directoryOutsideTemporaryOnes()
{
    const auto resolved = [](const QString& path) {
        // canonicalFilePath is empty for a path that does not exist, so the cleaned path is used
        // instead.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
    };
    QStringList temporary{resolved("/tmp"), resolved("/var/tmp"), resolved(QDir::tempPath())};
    const QString fromEnvironment = qEnvironmentVariable("TMPDIR");
    if (!fromEnvironment.isEmpty()) {
        temporary.append(resolved(fromEnvironment));
    }
    const auto isTemporary = [&temporary](const QString& path) {
        for (const QString& root : temporary) {
            // A root of "/" (for instance TMPDIR=/) covers every path. Matching root + "/" keeps
            // /tmpfoo from counting as inside /tmp.
            if (root == "/" || path == root || path.startsWith(root + "/")) {
                return true;
            }
        }
        return false;
    };
    for (const QString& candidate : {QDir::currentPath(), QStringLiteral("/dev/shm"), QDir::homePath()}) {
        const QString path = resolved(candidate);
        const QFileInfo directory(path);
        if (directory.isDir() && directory.isWritable() && !isTemporary(path)) {
            return path;
        }
    }
    return {};
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    constexpr std::chrono::milliseconds step(10);
    // With the default 10 s limit the condition is checked at about 0, 10, ... ms. The final check
    // after the loop counts a condition that became true during the last sleep; a limit of 0 means
    // a single check.
    for (std::chrono::milliseconds waited(0); waited < limit; waited += step) {
        if (condition()) {
            return true;
        }
        QThread::msleep(static_cast<unsigned long>(step.count()));
    }
    return condition();
}

bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

bool returnsWithoutAWriter(const QString& fifo, const std::function<void()>& work)
{
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread worker([&work, &done] {
        work();
        done.set_value();
    });
    // A non-blocking write-only open of a FIFO fails while no reader has it open, so the loop
    // below retries every 10 ms until the reader is there.
    const bool inTime = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    while (returned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // A reader blocked in its open goes on once a writer has come; it then reads the end.
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // Joined only after done is set, so the worker never outlives work and done, which it holds by
    // reference.
    worker.join();
    return inTime;
}

bool heldElsewhere(std::mutex& mutex)
{
    const std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    return !lock.owns_lock();
}

bool isProcessAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = stat.readAll();
    // The state follows the command name, which may itself hold ") ".
    const int afterName = line.lastIndexOf(')');
    return afterName > 0 && line.mid(afterName + 2, 1) != "Z";
}

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray decoded(const QJsonValue& value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

QByteArray decoded(const QJsonObject& reply, const char* key)
{
    return decoded(reply.value(key));
}

bool setImmutable(const QString& path, bool immutable)
{
    // O_NONBLOCK keeps the open of a FIFO or device from blocking.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    int flags = 0;
    // Read, change one bit, write back: the file's other flags are kept.
    bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(descriptor);
    return done;
}

QByteArray md5(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QJsonObject failureReply(const QString& message)
{
    return {{"exit_status", "CrashExit"}, {"error_output", base64(message.toUtf8())}};
}

} // namespace testsupport
