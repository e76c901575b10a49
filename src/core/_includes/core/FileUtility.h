#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class QIODevice;

namespace velkcore {

/// Bytes per read when a file is hashed, so that no file is ever read whole into memory.
constexpr qint64 checksumReadSize = 65536;

/// The raw 16-byte MD5 digest of what the device yields from its current position, read in
/// chunks of checksumReadSize until a read yields nothing (the end, or an error).
QByteArray md5Digest(QIODevice& device);

/// Deletes the file at path; a symbolic link is removed itself, never followed, and a directory is
/// refused. A missing file is no error; any other failure throws exception::IoError with the path
/// and the system's reason.
void removeFileIfExists(const QString& path);

/// Both paths name one existing file (the same device and inode), whatever their text.
bool denoteSameFile(const QString& first, const QString& second);

/// Bytes of the file system of directory that the service may still fill. Throws exception::IoError.
std::uint64_t availableSpace(const QString& directory);

/// Throws exception::IoError with the path and the reason unless path is a directory (not a
/// symbolic link to one) owned by the effective user and writable by neither group nor others:
/// only then can no other user plant, swap or redirect files inside it.
void checkTrustedDirectory(const QString& path);

} // namespace velkcore
