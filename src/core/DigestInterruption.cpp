/*
 * interruptAndLock raises a waiting count while it blocks on a mutex that a running digest holds.
 * The digest loop calls check() between reads, and check() throws IoError while anyone waits or
 * after stop().
 */
#include "core/DigestInterruption.h"

#include "exception/IoError.h"

#include <string>

namespace velkcore {

std::unique_lock<std::mutex> DigestInterruption::interruptAndLock(std::mutex& mutex, const char* reason)
{
    m_reason = reason;
    ++m_waiting;
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        // The count must fall even when locking throws; otherwise every later check would throw.
        --m_waiting;
        throw;
    }
    --m_waiting;
    return lock;
}

void DigestInterruption::stop()
{
    m_stopped = true;
}

void DigestInterruption::check() const
{
    const char* reason = nullptr;
    if (m_stopped) {
        reason = "the service is stopping";
    } else if (m_waiting > 0) {
        reason = m_reason;
    } else {
        return;
    }
    BOOST_THROW_EXCEPTION(exception::IoError()
                          << exception::ExceptionInfo(std::string("the digest was interrupted: ") + reason));
}

} // namespace velkcore
