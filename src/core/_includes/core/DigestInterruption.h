#pragma once

#include <atomic>
#include <mutex>

namespace velkcore {

/// Ends a whole-file digest that a processor runs under its lock, so that nobody waits for it: a
/// request that cancels or replaces the processor's file, and the service's shutdown. A digest of
/// a large sparse file reads every byte of its holes and can last minutes; it asks check() between
/// two reads, so it ends within one read of the interruption.
///
/// Any thread, lock-free; owned by its processor, which lives longer than every request on it.
class DigestInterruption
{
public:
    DigestInterruption() = default;
    DigestInterruption(const DigestInterruption&) = delete;
    DigestInterruption& operator=(const DigestInterruption&) = delete;

    /// Takes mutex after ending the digest that holds it, if any: every digest of this processor
    /// that runs or starts while the caller waits for mutex ends with reason. The caller's own
    /// digests, once it holds mutex, run as usual. reason is a string literal.
    std::unique_lock<std::mutex> interruptAndLock(std::mutex& mutex, const char* reason);

    /// For good: every digest from now on ends at once.
    void stop();

    /// Throws exception::IoError "the digest was interrupted: <reason>" when the digest in
    /// progress must end.
    void check() const;

private:
    /// Requests waiting in interruptAndLock.
    std::atomic<unsigned> m_waiting{0};
    /// The reason of the latest waiting request.
    std::atomic<const char*> m_reason{""};
    std::atomic<bool> m_stopped{false};
};

} // namespace velkcore
