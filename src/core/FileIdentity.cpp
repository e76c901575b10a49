/*
 * Identifies a file by device, inode and, where the file system reports it, birth time, so that a
 * recycled inode number under a new file does not match. ofDescriptor reads an open descriptor,
 * and ofEntry reads a directory entry without following a symbolic link.
 */
#include "core/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace velkcore {

std::optional<FileIdentity> FileIdentity::ofDescriptor(int descriptor)
{
    // With an empty name, AT_EMPTY_PATH makes statx describe the descriptor itself.
    return read(descriptor, "", AT_EMPTY_PATH);
}

std::optional<FileIdentity> FileIdentity::ofEntry(int directory, const char* name)
{
    return read(directory, name, AT_SYMLINK_NOFOLLOW);
}

bool FileIdentity::operator==(const FileIdentity& other) const
{
    const bool sameInode =
        m_deviceMajor == other.m_deviceMajor && m_deviceMinor == other.m_deviceMinor && m_inode == other.m_inode;
    // If either side has no birth time, the device and inode alone decide.
    if (!sameInode || !m_hasBirthTime || !other.m_hasBirthTime) {
        return sameInode;
    }
    return m_birthSeconds == other.m_birthSeconds && m_birthNanoseconds == other.m_birthNanoseconds;
}

std::optional<FileIdentity> FileIdentity::read(int directory, const char* name, int flags)
{
    struct statx status = {};
    if (::statx(directory, name, flags, STATX_INO | STATX_BTIME, &status) != 0) {
        return std::nullopt;
    }
    FileIdentity identity;
    identity.m_deviceMajor = status.stx_dev_major;
    identity.m_deviceMinor = status.stx_dev_minor;
    identity.m_inode = status.stx_ino;
    // statx may leave out the birth time; its mask tells whether it was filled in.
    identity.m_hasBirthTime = (status.stx_mask & STATX_BTIME) != 0;
    if (identity.m_hasBirthTime) {
        identity.m_birthSeconds = status.stx_btime.tv_sec;
        identity.m_birthNanoseconds = status.stx_btime.tv_nsec;
    }
    return identity;
}

} // namespace velkcore
