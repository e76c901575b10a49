#pragma once

#include <cstdint>
#include <optional>

namespace velkcore {

/// Tells a file apart from another that later takes its name: its device and inode, and its birth
/// time where the file system keeps one, since a file system often gives the inode number of a
/// file just deleted to the next file it creates. Two identities without a birth time each compare
/// by device and inode alone.
class FileIdentity
{
public:
    /// Of the file open as descriptor; none, with errno set, when it cannot be read.
    static std::optional<FileIdentity> ofDescriptor(int descriptor);
    /// Of what name names in the directory open as directory (AT_FDCWD: a path from the working
    /// directory), a symbolic link itself and never its target; none, with errno set, when it names
    /// nothing or cannot be read.
    static std::optional<FileIdentity> ofEntry(int directory, const char* name);

    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }

private:
    FileIdentity() = default;
    static std::optional<FileIdentity> read(int directory, const char* name, int flags);

    std::uint32_t m_deviceMajor = 0;
    std::uint32_t m_deviceMinor = 0;
    std::uint64_t m_inode = 0;
    bool m_hasBirthTime = false;
    std::int64_t m_birthSeconds = 0;
    std::uint32_t m_birthNanoseconds = 0;
};

} // namespace velkcore
