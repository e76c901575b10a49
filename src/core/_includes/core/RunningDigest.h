#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

class QIODevice;

namespace velkcore {

class DigestInterruption;

/// The MD5 digest of a file that is written front to back, kept up to date as its parts are
/// written, so that the digest of the whole file needs no second reading of it. Each part is
/// hashed on a thread of its own while the next one travels to the service. A part that does not
/// start where the bytes hashed so far end (sent out of order, sent again, a failed write) makes
/// the digest unknown until restart(): the caller then reads the whole file.
///
/// One caller at a time (the upload processor's lock serialises them); the hashing thread is
/// synchronised inside. The thread starts with the first part and ends with the object.
class RunningDigest
{
public:
    /// Parts waiting to be hashed hold at most this many bytes beyond the one being added: add()
    /// waits for the hashing thread to catch up before it queues more.
    static constexpr std::size_t maxPendingBytes = 16 * 1024 * 1024;

    RunningDigest() = default;
    /// Drops what is still waiting and ends the hashing thread.
    ~RunningDigest();

    RunningDigest(const RunningDigest&) = delete;
    RunningDigest& operator=(const RunningDigest&) = delete;

    /// Starts over for an empty file.
    void restart();

    /// The bytes that were just written at offset; they are hashed later unless the digest is
    /// unknown. Keeps bytes (a shared copy) until then.
    void add(std::uint64_t offset, const QByteArray& bytes);

    /// The file may now hold bytes that were not added.
    void invalidate();

    /// The digest of the whole file that file (open for reading) holds, when its first bytes are
    /// those added: the rest of it (zeros of its declared size) is read from file. Nothing when
    /// the digest is unknown; the file's position is then unspecified. Throws the interruption's
    /// exception::IoError when it interrupts the reading of the rest (checked before and between
    /// reads); the digest is then unknown.
    std::optional<QByteArray> digest(QIODevice& file, const DigestInterruption* interruption);

private:
    /// Runs on m_thread: hashes the queued parts in order.
    void hashQueuedParts();
    /// Waits, with m_mutex held through lock, until the hashing thread has nothing to do.
    void waitUntilIdle(std::unique_lock<std::mutex>& lock);
    void dropPending();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    /// Guarded by m_mutex, as is everything below but m_hash.
    std::deque<QByteArray> m_pending;
    std::size_t m_pendingBytes = 0;
    /// The hashing thread works on m_hash outside the lock while this is set; otherwise m_hash is
    /// the caller's under the lock.
    bool m_hashing = false;
    bool m_known = true;
    bool m_stopping = false;
    /// Bytes of the file that m_hash covers once the queue is empty.
    std::uint64_t m_end = 0;
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    std::thread m_thread;
};

} // namespace velkcore
