#pragma once

#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>

#include <string>

namespace crashdump {

class CrashHandlerPrivate;

/// The process's crash handler: once initialised, every fatal signal, on any thread, writes one
/// minidump named "<GUID>.dmp" into the dumps directory. Nothing removes old dumps.
class CrashHandler : boost::noncopyable
{
public:
    /// The process's one handler, created on the first call (thread-safe) and destroyed after
    /// `main` returns, which uninstalls the crash signal handlers.
    static CrashHandler* instance();

    /// Installs the crash signal handlers, writing dumps into `dumpsDirectory`. Only the first call
    /// has an effect: later directories are ignored. Main thread, during start-up.
    void init(const std::string& dumpsDirectory);

    /// When on, a crash whose dump could not be written is passed on to the signal handlers
    /// installed before this one; off (the default) counts every crash as handled.
    void setReportCrashesToSystem(bool report);

    /// Writes a dump of the running process now, without stopping it. Returns false when the dump
    /// was not written, or when `init` has not been called.
    bool writeMinidump();

private:
    CrashHandler();
    ~CrashHandler();

    boost::scoped_ptr<CrashHandlerPrivate> m_impl;
};

} // namespace crashdump
