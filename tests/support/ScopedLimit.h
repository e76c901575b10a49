#pragma once

#include <sys/resource.h>

namespace testsupport {

/// Lowers one resource limit of this process (its soft value) until destruction or lift(), so that
/// a failed assertion cannot leave it lowered for the tests after it. Under RLIMIT_FSIZE, SIGXFSZ
/// is ignored meanwhile: a write past the limit fails with EFBIG, as on a nearly full disk.
class ScopedLimit
{
public:
    ScopedLimit(int resource, rlim_t soft);
    ~ScopedLimit();

    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

    /// Whether the limit was lowered.
    bool applied() const;
    /// Puts the previous limit back at once; nothing when it is back already.
    void lift();

private:
    int m_resource;
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_applied = false;
};

} // namespace testsupport
