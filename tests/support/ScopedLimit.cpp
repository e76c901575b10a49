/*
 * Saves the current limit and lowers only its soft value, keeping the hard one. lift, which the
 * destructor calls, restores it; the applied flag makes restoring happen at most once.
 */
#include "ScopedLimit.h"

#include <csignal>

namespace testsupport {

ScopedLimit::ScopedLimit(int resource, rlim_t soft)
    : m_resource(resource)
{
    if (::getrlimit(m_resource, &m_previous) != 0) {
        return;
    }
    if (m_resource == RLIMIT_FSIZE) {
        // Ignored before the limit drops, so no write can raise SIGXFSZ in between; the old
        // handler returns if setrlimit fails.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    const rlimit lowered{soft, m_previous.rlim_max};
    m_applied = ::setrlimit(m_resource, &lowered) == 0;
    if (!m_applied && m_resource == RLIMIT_FSIZE) {
        std::signal(SIGXFSZ, m_previousHandler);
    }
}

ScopedLimit::~ScopedLimit()
{
    lift();
}

bool ScopedLimit::applied() const
{
    return m_applied;
}

void ScopedLimit::lift()
{
    if (!m_applied) {
        return;
    }
    ::setrlimit(m_resource, &m_previous);
    if (m_resource == RLIMIT_FSIZE) {
        std::signal(SIGXFSZ, m_previousHandler);
    }
    m_applied = false;
}

} // namespace testsupport
