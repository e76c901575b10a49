#pragma once

#include "core/DigestInterruption.h"
#include "core/FileIdentity.h"
#include "core/RunningDigest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velkcore {

/// One file being assembled from numbered parts, each written in place at its offset, so parts
/// may come in any order and are never held in memory beyond their own request.
///
/// Idle (no name, no parts, invalid time) until initFile; clear returns to idle. The file is
/// created by initFile, never taken over, then opened for each operation only, never through a
/// symbolic link, and only as a regular file. Only the file that initFile created is ever
/// written, read or deleted: a file that someone else has put at its name (another inode) is left
/// alone, and the upload can only be cleared.
///
/// Not synchronised by itself: every caller holds mutex() around every use, including the
/// sequences that must not interleave (a part write with its completion check). The requests of
/// one upload also hold requestMutex() from start to end, the command that consumes the complete
/// file included; mutex() is released while that command runs, so that a cancel or the idle check
/// never waits for it (they find commandRunning() and leave the file alone). A request that cancels
/// or replaces the upload takes the lock through interruption(), which ends the digest that holds it.
class FilePartsProcessor
{
public:
    /// The most parts one upload may have: their flags stay small (a bit each) whatever a request asks.
    static constexpr std::uint64_t maxPartsCount = std::uint64_t{1} << 20;

    FilePartsProcessor() = default;
    /// Removes an unfinished file; removal errors are ignored.
    ~FilePartsProcessor();

    FilePartsProcessor(const FilePartsProcessor&) = delete;
    FilePartsProcessor& operator=(const FilePartsProcessor&) = delete;

    /// Starts assembling the file at the full path name: partsCount parts missing, the file
    /// created and sized to size bytes of zeros. The previous file is not removed, unless name is
    /// that of the upload in progress, whose own file is then made again from nothing. Throws
    /// exception::IoError when the file cannot be created or sized; the processor then stays as it
    /// was, and no file that it created is left behind. Whatever is at name already (a file, a
    /// symbolic or hard link, anything else) was not created by this upload: it is neither
    /// written, truncated nor deleted, and initFile throws.
    void initFile(const QString& name, std::size_t partsCount, std::uint64_t size);

    /// Writes content at offset and marks part index as received. False, with the reason in
    /// errorStr, when the index is out of range or the file is gone, replaced or cannot be opened,
    /// positioned or written; the part's mark and the time are then unchanged.
    bool processFilePart(const QByteArray& content, std::size_t index, std::uint64_t offset, QString& errorStr);

    /// Returns to idle; with removeFile, deletes the file first unless it was replaced (see the
    /// class). A removal error throws exception::IoError and leaves everything as it was; a name
    /// that holds nothing removable is dropped with a Warning.
    void clear(bool removeFile);

    QString fileName() const;
    /// The size that initFile was given; 0 when idle.
    std::uint64_t fileSize() const;
    /// When the upload started or last had a part written; invalid when idle.
    QDateTime lastUpdated() const;
    /// Every part is present (also when there are none).
    bool fileReceived() const;
    /// Raw 16-byte MD5 digest of the file as it is on disk; a file that cannot be opened, or was
    /// replaced, counts as empty. When the parts were written front to back, each was hashed as it
    /// came and only what lies past them is read; otherwise the whole file is read in chunks.
    /// Throws exception::IoError when interruption() ends it.
    QByteArray fileChecksum() const;

    /// Any thread, without mutex(): whether name is that of the upload in progress, so that a request
    /// can tell whether it is about to replace the upload before it waits for it.
    bool isCurrentUpload(const QString& name) const;

    /// The complete file is in the hands of the upload's command; clear ends that.
    void setCommandRunning(bool running);
    bool commandRunning() const;

    std::mutex& mutex() const { return m_mutex; }
    std::mutex& requestMutex() const { return m_requestMutex; }
    /// Ends fileChecksum() for those who wait to cancel or replace the upload, and at shutdown.
    DigestInterruption& interruption() const { return m_interruption; }

private:
    /// Whether the file open as descriptor is the one that initFile created.
    bool isTheUploadsFile(int descriptor) const;

    /// Written under both mutex() and m_nameMutex; read under either.
    QString m_fileName;
    /// The file that initFile created, whatever its name names later.
    std::optional<FileIdentity> m_identity;
    std::vector<bool> m_filePartsReceived;
    QDateTime m_lastUpdated;
    /// Parts not yet marked in m_filePartsReceived, so that completion is known without a scan.
    std::size_t m_partsMissing = 0;
    std::uint64_t m_fileSize = 0;
    bool m_commandRunning = false;
    /// The digest of the parts written so far; reading it out hashes the rest of the file too.
    mutable RunningDigest m_digest;
    mutable std::mutex m_mutex;
    mutable std::mutex m_requestMutex;
    /// Guards m_fileName for isCurrentUpload(), which runs without m_mutex.
    mutable std::mutex m_nameMutex;
    /// Thread-safe by itself; checked by fileChecksum() between reads.
    mutable DigestInterruption m_interruption;
};

} // namespace velkcore
