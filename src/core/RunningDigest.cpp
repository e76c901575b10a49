/*
 * Hashes a file's bytes as they are written front to back, so that a later digest reads only what
 * lies past them. add() queues each part that continues at the end, and a worker thread, started
 * with the first part, hashes the queue in order. A write anywhere else, or invalidate(), makes
 * the digest unknown until restart(); the queue, the end and that flag share one mutex and
 * condition variable.
 */
#include "core/RunningDigest.h"

#include "core/DigestInterruption.h"
#include "core/FileUtility.h"

#include <QIODevice>

namespace velkcore {

RunningDigest::~RunningDigest()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropPending();
    }
    // Every waiter is woken after the lock is released, so the worker sees m_stopping and returns
    // before the join.
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void RunningDigest::restart()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    dropPending();
    // The worker may still be hashing a part outside the lock; resetting the hash first would mix
    // that part into the new digest.
    waitUntilIdle(lock);
    m_hash.reset();
    m_end = 0;
    m_known = true;
}

void RunningDigest::add(std::uint64_t offset, const QByteArray& bytes)
{
    // Writing nothing changes nothing, wherever it is.
    if (bytes.isEmpty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_known) {
        return;
    }
    // Example: after add(0, 100 bytes) m_end is 100, so add(50, ...) overlaps and the digest
    // becomes unknown.
    if (offset != m_end) {
        m_known = false;
        dropPending();
        return;
    }
    const auto size = static_cast<std::size_t>(bytes.size());
    // Blocks while the queue is full, but an empty queue always takes the part, so one larger than
    // maxPendingBytes still passes.
    m_changed.wait(lock, [this, size] { return m_pendingBytes == 0 || m_pendingBytes + size <= maxPendingBytes; });
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { hashQueuedParts(); });
    }
    m_pending.push_back(bytes);
    m_pendingBytes += size;
    m_end += size;
    m_changed.notify_all();
}

void RunningDigest::invalidate()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_known = false;
    dropPending();
}

std::optional<QByteArray> RunningDigest::digest(QIODevice& file, const DigestInterruption* interruption)
{
    if (interruption) {
        interruption->check();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    waitUntilIdle(lock);
    const auto end = static_cast<qint64>(m_end);
    if (!m_known || file.size() < end || !file.seek(end)) {
        m_known = false;
        return std::nullopt;
    }
    try {
        m_end += static_cast<std::uint64_t>(addToHash(m_hash, file, interruption));
    } catch (...) {
        m_known = false;
        throw;
    }
    return m_hash.result();
}

void RunningDigest::hashQueuedParts()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_stopping) {
            return;
        }
        const QByteArray bytes = std::move(m_pending.front());
        m_pending.pop_front();
        m_hashing = true;
        // The hash is fed outside the lock so add() can queue meanwhile; m_hashing keeps
        // waitUntilIdle waiting until this part is done.
        lock.unlock();
        m_hash.addData(bytes);
        lock.lock();
        m_hashing = false;
        m_pendingBytes -= static_cast<std::size_t>(bytes.size());
        m_changed.notify_all();
    }
}

void RunningDigest::waitUntilIdle(std::unique_lock<std::mutex>& lock)
{
    m_changed.wait(lock, [this] { return m_pending.empty() && !m_hashing; });
}

void RunningDigest::dropPending()
{
    for (const QByteArray& bytes : m_pending) {
        m_pendingBytes -= static_cast<std::size_t>(bytes.size());
    }
    m_pending.clear();
    m_changed.notify_all();
}

} // namespace velkcore
