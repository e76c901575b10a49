#pragma once

#include "core/DigestInterruption.h"
#include "core/FileIdentity.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

namespace velkcontroller {

/// The one file a download serves in parts (it uploads the file to the client). The file stays
/// open from a successful open until it is replaced or closed; each part costs a seek and a read.
///
/// A served file is deleted when it is replaced or closed only when it lies, links resolved, in a
/// temporary directory (/tmp, /var/tmp, $TMPDIR or the service's own): the name comes from a
/// command's output, which may echo what a client sent. A file elsewhere stays, with a Warning.
/// So does a file that someone else has put at the served file's name: only the file opened (its
/// identity, taken at the open) is ever deleted, once; after the close its name stays, as the name
/// that was served, but nothing is deleted under it any more.
///
/// Not synchronised by itself: every caller holds mutex() around every use, so that the seek and
/// the read of one part request never interleave with another request's. A request that cancels
/// or replaces the served file takes the lock through interruption(), which ends the digest of an
/// open in progress.
class FileUploadProcessor
{
public:
    /// The most bytes one part returns, whatever length asks for: a part is held whole while its
    /// reply is built and written (the bytes and their Base64 text, about 2.3 times the part), so
    /// that a few parts at once fit in the server's reply budget. Larger parts move no faster.
    static constexpr std::uint64_t maxPartLength = 8 * 1024 * 1024;

    FileUploadProcessor() = default;
    /// Closes and deletes the served file; removal errors are ignored.
    ~FileUploadProcessor();

    FileUploadProcessor(const FileUploadProcessor&) = delete;
    FileUploadProcessor& operator=(const FileUploadProcessor&) = delete;

    /// Serves fileName from now on, with the MD5 digest of its whole content, in place of the file
    /// served before, which is closed and deleted unless fileName names the same file. Only a
    /// regular file is served, and opening it never blocks. False, with the reason in errorStr,
    /// when fileName cannot be opened as a regular file: nothing changes then. An empty file is
    /// taken, without a digest, and also gives false. When interruption() ends the digest, the
    /// file is closed under its new name (a close deletes it) and its exception::IoError
    /// propagates.
    bool open(const QString& fileName, QString& errorStr);

    /// Up to length bytes (at most maxPartLength) from offset: fewer at the end, none at or past
    /// it. Empty with the reason in errorStr when no file is open or offset is no valid position.
    QByteArray getPart(std::uint64_t offset, std::uint64_t length, QString& errorStr);
    /// How many bytes getPart(offset, length) would return now.
    std::uint64_t partLength(std::uint64_t offset, std::uint64_t length) const;

    /// Closes the file and deletes it (see the class), then forgets its identity and digest: a
    /// later close deletes nothing. A missing file is no error, nor is one that is not deleted;
    /// other removal errors throw exception::IoError and keep the identity, so that a later close
    /// tries again.
    void close();

    /// The name that the last successful open was given, closed or not; empty before the first.
    QString fileName() const;
    /// The size of the served file now; 0 when none is open.
    std::uint64_t fileSize() const;
    /// Raw 16-byte MD5 digest of the whole served file; empty when nothing valid was opened.
    QByteArray checksum() const;
    bool isOpened() const;

    std::mutex& mutex() const { return m_mutex; }
    /// Ends the digest of open() for those who wait to cancel or replace the file, and at shutdown.
    velkcore::DigestInterruption& interruption() const { return m_interruption; }

private:
    QFile m_file;
    QByteArray m_checksum;
    /// The served file's name: a QFile opened on a descriptor has none.
    QString m_fileName;
    /// The served file itself, whatever its name names later.
    std::optional<velkcore::FileIdentity> m_identity;
    mutable std::mutex m_mutex;
    /// Thread-safe by itself; checked by open()'s digest between reads.
    mutable velkcore::DigestInterruption m_interruption;
};

} // namespace velkcontroller
