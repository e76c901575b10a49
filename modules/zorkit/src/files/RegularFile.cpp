/*
 * Reads whole regular files through system calls, checking the entry's type with stat before
 * opening it and with fstat on the opened descriptor. It also answers type questions about a path.
 * Each failure of readRegularFile becomes an IoError carrying the path and a reason.
 */
#include "files/RegularFile.h"

#include "files/Descriptor.h"

#include "exception/IoError.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// The entry's type, links followed; false, with errno set, when it cannot be read.
bool statusOf(const QString& path, struct stat& status)
{
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

[[noreturn]] void refuse(const QString& path, int error)
{
    exception::throwIoError(path, exception::systemError(error));
}

[[noreturn]] void refuseNonRegular(const QString& path)
{
    exception::throwIoError(path, "not a regular file");
}

} // namespace

namespace files {

QByteArray readRegularFile(const QString& path)
{
    struct stat status = {};
    if (!statusOf(path, status)) {
        refuse(path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        refuseNonRegular(path);
    }
    // O_NONBLOCK keeps the open from blocking on a FIFO that took the name after the check, and
    // O_CLOEXEC keeps the descriptor out of child processes. Descriptor closes it on every exit,
    // throws included.
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        refuse(path, errno);
    }
    // What was opened is what counts: the name may have been given to a FIFO since the check above.
    if (::fstat(file.get(), &status) != 0) {
        refuse(path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        refuseNonRegular(path);
    }
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof(buffer));
        // A read interrupted by a signal is retried, and a count of zero marks the end of the
        // file.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            refuse(path, errno);
        }
        if (count == 0) {
            return content;
        }
        // count is at most 65536, so the cast to int cannot overflow.
        content.append(buffer, static_cast<int>(count));
    }
}

bool isRegularFile(const QString& path)
{
    struct stat status = {};
    return statusOf(path, status) && S_ISREG(status.st_mode);
}

bool namesOtherThanARegularFile(const QString& path)
{
    struct stat status = {};
    return statusOf(path, status) && !S_ISREG(status.st_mode);
}

} // namespace files
