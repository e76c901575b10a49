/*
 * File helpers for uploads and temporary directories: MD5 digests read in chunks that an
 * interruption can stop, removals, same-file and free-space checks, creation of an owner-only
 * directory, and clearing leftover regular files at start-up. A removal compares a FileIdentity
 * taken earlier with the entry now at the name, and leaves a file that was swapped in. Where the
 * parent directory could change between steps, removal works through a directory descriptor. Real
 * failures throw IoError with the path, while cases with nothing to remove are logged as warnings
 * and return.
 */
#include "core/FileUtility.h"

#include "files/Descriptor.h"
#include "core/DigestInterruption.h"
#include "exception/IoError.h"
#include "log/Log2.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QIODevice>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using exception::systemError;
using exception::throwIoError;
using files::Descriptor;

std::filesystem::path nativePath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

/// Errors that say the path names no file that could be removed, rather than that a removal failed.
bool namesNoRemovableFile(int error)
{
    // EISDIR, ENOTDIR, ENAMETOOLONG and ELOOP mean the path cannot name a removable file, so the
    // caller logs them instead of throwing.
    return error == EISDIR || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

/// The path with every link and "." or ".." resolved; empty, with errno set, when it cannot be.
std::string resolvedPath(const std::string& path)
{
    // With a null buffer, realpath allocates the result with malloc, so free releases it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

/// Where the directory open as descriptor lies now, whatever path it was opened by.
std::string pinnedDirectoryPath(const files::Descriptor& directory)
{
    // The descriptor's /proc/self/fd link resolves to the directory's current location, even if
    // the directory was renamed after it was opened.
    return resolvedPath("/proc/self/fd/" + std::to_string(directory.get()));
}

/// Whether the entry name of directory is still the file of identity (no identity: any file).
/// False, with a Warning, when someone has put another file in its place.
bool isStillTheFile(int directory, const char* name, const QString& path,
                    const std::optional<velkcore::FileIdentity>& identity)
{
    // The caller recorded no identity, so whatever file is at the name is removed.
    if (!identity) {
        return true;
    }
    // An entry that cannot be read is left to the removal, which tells why.
    const std::optional<velkcore::FileIdentity> current = velkcore::FileIdentity::ofEntry(directory, name);
    // An unreadable entry, for example one already gone, returns true so that the unlink reports
    // the real outcome.
    if (!current || *current == *identity) {
        return true;
    }
    LOG_WARNING << "File " << path << " was replaced since the service opened it: it is left in place";
    return false;
}

bool liesInside(const std::string& path, const QStringList& directories)
{
    for (const QString& directory : directories) {
        const std::string root = resolvedPath(QFile::encodeName(directory).toStdString());
        // The file system root would make every file a temporary one.
        if (root.empty() || root == "/") {
            continue;
        }
        // Compared with a trailing slash: root "/tmp/up" matches "/tmp/up/a" but not
        // "/tmp/upload/a".
        if (path == root || path.compare(0, root.size() + 1, root + "/") == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace velkcore {

QByteArray md5Digest(QIODevice& device, const DigestInterruption* interruption)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    addToHash(hash, device, interruption);
    return hash.result();
}

qint64 addToHash(QCryptographicHash& hash, QIODevice& device, const DigestInterruption* interruption)
{
    // One buffer of checksumReadSize bytes is reused for every read.
    std::vector<char> buffer(checksumReadSize);
    qint64 total = 0;
    qint64 count = 0;
    // A read of 0 (end) or -1 (error) ends the loop, and the digest covers the bytes read before
    // it.
    while ((count = device.read(buffer.data(), checksumReadSize)) > 0) {
        if (interruption) {
            // Thrown after the read and before hashing, so an interrupted digest yields no result.
            interruption->check();
        }
        hash.addData(buffer.data(), static_cast<int>(count));
        total += count;
    }
    return total;
}

void removeFileIfExists(const QString& path, const std::optional<FileIdentity>& identity)
{
    const QByteArray native = QFile::encodeName(path);
    // AT_FDCWD resolves the name relative to the working directory, as the unlink below does.
    if (!isStillTheFile(AT_FDCWD, native.constData(), path, identity)) {
        return;
    }
    // ENOENT means the file is already gone, which counts as done.
    if (::unlink(native.constData()) == 0 || errno == ENOENT) {
        return;
    }
    const int error = errno;
    // Other errors, such as EACCES or EIO, are real failures and are thrown.
    if (!namesNoRemovableFile(error)) {
        throwIoError(path, "cannot remove the file: " + systemError(error));
    }
    LOG_WARNING << "Nothing to remove at " << path << ": " << systemError(error);
}

void removeFileInDirectories(const QString& path, const QStringList& directories,
                             const std::optional<FileIdentity>& identity)
{
    // A symbolic link anywhere in the path, including at its end, is followed, so the target is
    // what gets checked and removed.
    const std::string resolved = resolvedPath(QFile::encodeName(path).toStdString());
    if (resolved.empty()) {
        const int error = errno;
        if (error != ENOENT) {
            LOG_WARNING << "Nothing to remove at " << path << ": " << systemError(error);
        }
        return;
    }
    const std::size_t slash = resolved.rfind('/');
    // "/a.bin" gives parent "/" and name "a.bin"; "/tmp/x/a.bin" gives "/tmp/x" and "a.bin". The
    // name is empty only when the path resolves to "/".
    const std::string parent = slash == 0 ? std::string("/") : resolved.substr(0, slash);
    const std::string name = resolved.substr(slash + 1);
    // O_PATH pins the directory for the *at calls below without needing read permission on it.
    const Descriptor directory(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (name.empty() || !directory.isValid()) {
        LOG_WARNING << "Nothing to remove at " << path << ": not a file";
        return;
    }
    // The check uses the pinned directory's current location, and the removal goes through the
    // same descriptor.
    if (!liesInside(pinnedDirectoryPath(directory), directories)) {
        LOG_WARNING << "File " << path << " lies outside the temporary directories: it is served but not deleted";
        return;
    }
    struct stat status = {};
    // A missing entry means there is nothing to remove; any other error is thrown.
    if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            throwIoError(path, "cannot inspect the file: " + systemError(errno));
        }
        return;
    }
    // Directories, sockets, FIFOs and symbolic links at the name are left.
    if (!S_ISREG(status.st_mode)) {
        LOG_WARNING << "Nothing to remove at " << path << ": not a regular file";
        return;
    }
    if (!isStillTheFile(directory.get(), name.c_str(), path, identity)) {
        return;
    }
    // ENOENT here means the file went away between the checks and the unlink.
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        throwIoError(path, "cannot remove the file: " + systemError(errno));
    }
}

bool denoteSameFile(const QString& first, const QString& second)
{
    struct stat firstStatus = {};
    struct stat secondStatus = {};
    // stat follows links, so a link and its target count as the same file. A path that cannot be
    // read on either side gives false.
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
    // The bytes an unprivileged process may still use, which can be fewer than the free bytes.
    return space.available;
}

bool makePrivateDirectory(const QString& path)
{
    // A trailing slash would make the open below follow a symbolic link.
    const QString cleanPath = QDir::cleanPath(path);
    const QByteArray native = QFile::encodeName(cleanPath);
    const std::filesystem::path parent = nativePath(cleanPath).parent_path();
    if (!parent.empty()) {
        // On failure this throws std::filesystem::filesystem_error, not IoError.
        std::filesystem::create_directories(parent);
    }
    // EEXIST is accepted: whatever is already at the path is checked below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throwIoError(path, "cannot create the directory: " + systemError(errno));
    }
    struct stat status = {};
    // lstat reports a symbolic link at the name instead of following it.
    if (::lstat(native.constData(), &status) != 0) {
        throwIoError(path, "cannot inspect the directory: " + systemError(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        throwIoError(path, "is a symbolic link, not a directory");
    }
    if (!S_ISDIR(status.st_mode)) {
        throwIoError(path, "is not a directory");
    }
    // What is checked and narrowed below is what the descriptor holds, even if the name is swapped.
    const Descriptor directory(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.isValid()) {
        throwIoError(path, "cannot open the directory: " + systemError(errno));
    }
    if (::fstat(directory.get(), &status) != 0) {
        throwIoError(path, "cannot inspect the directory: " + systemError(errno));
    }
    // A directory owned by another user is refused, even though it already exists.
    if (status.st_uid != ::geteuid()) {
        throwIoError(path, "is owned by user " + std::to_string(status.st_uid) + ", not by the service's user "
                               + std::to_string(::geteuid()));
    }
    // Returns false when group and others hold no permission bits already. Mode 0755 is narrowed
    // to 0700 and returns true; mode 0700 returns false.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        return false;
    }
    if (::fchmod(directory.get(), S_IRWXU) != 0) {
        throwIoError(path, "cannot narrow the directory to its owner: " + systemError(errno));
    }
    return true;
}

void removeRegularFiles(const QString& directory)
{
    Descriptor descriptor(
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fdopendir takes over the descriptor only when it succeeds.
    DIR* entries = descriptor.isValid() ? ::fdopendir(descriptor.get()) : nullptr;
    if (!entries) {
        const int error = errno;
        // On failure the descriptor is still this object's to close.
        descriptor.reset();
        LOG_WARNING << "Unable to look for files left over from an earlier run in " << directory << ": "
                    << systemError(error);
        return;
    }
    // From here the DIR stream owns the descriptor.
    descriptor.release(); // closedir closes it
    while (const dirent* entry = ::readdir(entries)) {
        const QString path = directory + QLatin1Char('/') + QFile::decodeName(entry->d_name);
        struct stat status = {};
        // ".", "..", subdirectories and links all fail S_ISREG, so only regular files at the top
        // level go and nothing is recursed into. An entry that vanished mid-scan is skipped.
        if (::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        // A failed removal is logged, and the scan goes on to the next entry.
        if (::unlinkat(::dirfd(entries), entry->d_name, 0) != 0) {
            const int error = errno;
            LOG_WARNING << "Unable to remove " << path << ", left over from an earlier run: " << systemError(error);
            continue;
        }
        LOG_INFO << "Removed " << path << ", left over from an earlier run";
    }
    ::closedir(entries);
}

} // namespace velkcore
