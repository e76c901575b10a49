#include "core/FileUtility.h"

#include "exception/IoError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QIODevice>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::filesystem::path nativePath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

std::string systemError(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] void throwIoError(const QString& path, const std::string& reason)
{
    BOOST_THROW_EXCEPTION(exception::IoError() << exception::FilePath(path) << exception::ExceptionInfo(reason));
}

} // namespace

namespace velkcore {

QByteArray md5Digest(QIODevice& device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::vector<char> buffer(checksumReadSize);
    qint64 count = 0;
    while ((count = device.read(buffer.data(), checksumReadSize)) > 0) {
        hash.addData(buffer.data(), static_cast<int>(count));
    }
    return hash.result();
}

void removeFileIfExists(const QString& path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        throwIoError(path, "cannot remove the file: " + systemError(errno));
    }
}

bool denoteSameFile(const QString& first, const QString& second)
{
    struct stat firstStatus = {};
    struct stat secondStatus = {};
    return ::stat(QFile::encodeName(first).constData(), &firstStatus) == 0
        && ::stat(QFile::encodeName(second).constData(), &secondStatus) == 0
        && firstStatus.st_dev == secondStatus.st_dev && firstStatus.st_ino == secondStatus.st_ino;
}

std::uint64_t availableSpace(const QString& directory)
{
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(nativePath(directory), error);
    if (error) {
        throwIoError(directory, "cannot find the free space: " + error.message());
    }
    return space.available;
}

void checkTrustedDirectory(const QString& path)
{
    // A trailing slash would make lstat follow a symbolic link.
    const QString cleanPath = QDir::cleanPath(path);
    struct stat status = {};
    if (::lstat(QFile::encodeName(cleanPath).constData(), &status) != 0) {
        throwIoError(path, "cannot inspect the directory: " + systemError(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        throwIoError(path, "is a symbolic link, not a directory");
    }
    if (!S_ISDIR(status.st_mode)) {
        throwIoError(path, "is not a directory");
    }
    if (status.st_uid != ::geteuid()) {
        throwIoError(path, "is owned by user " + std::to_string(status.st_uid) + ", not by the service's user "
                         + std::to_string(::geteuid()));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throwIoError(path, "is writable by group or others");
    }
}

} // namespace velkcore
