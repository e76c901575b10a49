#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velkcore {

/// One file being assembled from numbered parts, each written in place at its offset, so parts
/// may come in any order and are never held in memory beyond their own request.
///
/// Idle (no name, no parts, invalid time) until initFile; clear returns to idle. The file is
/// opened for each operation only and never through a symbolic link.
///
/// Not synchronised by itself: every caller holds mutex() around every use, including the
/// sequences that must not interleave (a part write with its completion check and what follows).
class FilePartsProcessor
{
public:
    FilePartsProcessor() = default;
    /// Removes an unfinished file; removal errors are ignored.
    ~FilePartsProcessor();

    FilePartsProcessor(const FilePartsProcessor&) = delete;
    FilePartsProcessor& operator=(const FilePartsProcessor&) = delete;

    /// Starts assembling the file at the full path name: partsCount parts missing, the file
    /// created (or truncated) and sized to size bytes of zeros. The previous file is not removed.
    /// Throws exception::IoError when the file cannot be created or sized; the name and the parts
    /// are then set but the time stays invalid.
    void initFile(const QString& name, std::size_t partsCount, std::uint64_t size);

    /// Writes content at offset and marks part index as received. False, with the reason in
    /// errorStr, when the index is out of range or the file cannot be opened, positioned or written;
    /// the part's mark and the time are then unchanged.
    bool processFilePart(const QByteArray& content, std::size_t index, std::uint64_t offset, QString& errorStr);

    /// Returns to idle; with removeFile, deletes the file first. A removal error throws
    /// exception::IoError and leaves everything as it was.
    void clear(bool removeFile);

    QString fileName() const;
    /// When the upload started or last had a part written; invalid when idle.
    QDateTime lastUpdated() const;
    /// Every part is present (also when there are none).
    bool fileReceived() const;
    /// Raw 16-byte MD5 digest of the file as it is on disk, read in chunks; a file that cannot be
    /// opened counts as empty.
    QByteArray fileChecksum() const;

    std::mutex& mutex() const { return m_mutex; }

private:
    QString m_fileName;
    std::vector<bool> m_filePartsReceived;
    QDateTime m_lastUpdated;
    /// Parts not yet marked in m_filePartsReceived, so that completion is known without a scan.
    std::size_t m_partsMissing = 0;
    mutable std::mutex m_mutex;
};

} // namespace velkcore
