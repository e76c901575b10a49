#pragma once

#include "core/FileIdentity.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class QCryptographicHash;
class QIODevice;

namespace velkcore {

class DigestInterruption;

/// Bytes per read when a file is hashed, so that no file is ever read whole into memory.
constexpr qint64 checksumReadSize = 65536;

/// The raw 16-byte MD5 digest of what the device yields from its current position, read in
/// chunks of checksumReadSize until a read yields nothing (the end, or an error). When
/// interruption is given, it is checked after every read: an interruption ends the reading with
/// its exception::IoError.
QByteArray md5Digest(QIODevice& device, const DigestInterruption* interruption = nullptr);

/// Feeds what the device yields from its current position to hash, as md5Digest reads it, and
/// gives the count of bytes fed.
qint64 addToHash(QCryptographicHash& hash, QIODevice& device, const DigestInterruption* interruption = nullptr);

/// Deletes the file at path; a symbolic link is removed itself, never followed. A missing file is
/// no error. A path that names nothing removable as a file (a directory, a name too long, a path
/// through a non-directory) is left alone with a Warning, so that a caller that holds the name can
/// drop it. Any other failure throws exception::IoError with the path and the system's reason.
/// With identity, a file at path that is no longer that file (someone replaced it) is left alone
/// with a Warning; one put there between that check and the unlink is removed (Linux has no
/// unlink on condition of a file's identity).
void removeFileIfExists(const QString& path, const std::optional<FileIdentity>& identity = std::nullopt);

/// Deletes the regular file that path names, links resolved, only when it lies inside one of
/// directories (each resolved as well): a file elsewhere is left alone with a Warning. A missing
/// file is no error; anything but a regular file is left alone with a Warning. Other failures throw
/// exception::IoError. The directory that holds the file is pinned while it is checked and the
/// file removed, so a link swapped in meanwhile cannot redirect the removal. With identity, a file
/// at path that is no longer that file (someone replaced it) is left alone with a Warning.
void removeFileInDirectories(const QString& path, const QStringList& directories,
                             const std::optional<FileIdentity>& identity = std::nullopt);

/// Both paths name one existing file (the same device and inode), whatever their text.
bool denoteSameFile(const QString& first, const QString& second);

/// Bytes of the file system of directory that the service may still fill. Throws exception::IoError.
std::uint64_t availableSpace(const QString& directory);

/// Makes path a directory that only the effective user can reach: created with mode 0700 when
/// missing (missing parents are created as usual), and an existing one of that user narrowed to
/// 0700 when group or others have any access; true then, so that the caller can warn. Throws
/// exception::IoError for a symbolic link, a non-directory or a directory of another user.
bool makePrivateDirectory(const QString& path);

/// Deletes every regular file directly inside directory, each logged at Info; links, directories
/// and other entries stay, and nothing is followed or descended into. An entry that cannot be
/// deleted, or a directory that cannot be read, is logged at Warning and skipped: never fatal.
void removeRegularFiles(const QString& directory);

} // namespace velkcore
