#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace google_breakpad {
class ExceptionHandler;
class MinidumpDescriptor;
} // namespace google_breakpad

namespace crashdump {

/// Called by Breakpad after each attempt to write a dump, on the crashing thread inside its signal
/// handler. True means the crash is handled; false passes it on to the signal handlers installed
/// before Breakpad's. Returns false only when the dump failed and reporting to the system is on.
bool DumpCallback(const google_breakpad::MinidumpDescriptor& md, void* context, bool success);

/// The Linux crash handler around Breakpad's client. Its state belongs to the process, since the
/// dump callback runs in a signal handler with no context.
class CrashHandlerPrivate
{
public:
    CrashHandlerPrivate() = default;
    /// Deletes the installed handler, which uninstalls Breakpad's signal handlers.
    ~CrashHandlerPrivate();

    CrashHandlerPrivate(const CrashHandlerPrivate&) = delete;
    CrashHandlerPrivate& operator=(const CrashHandlerPrivate&) = delete;

    /// Installs Breakpad's signal handlers with dumps going into `directory`; a no-op once
    /// installed. Main thread, during start-up.
    void initCrashHandler(const std::string& directory);
    bool writeMinidump();

    static void setReportCrashToSystem(bool report);

private:
    friend bool DumpCallback(const google_breakpad::MinidumpDescriptor&, void*, bool);

    // Main thread only: set once by initCrashHandler, reset at process exit.
    static std::unique_ptr<google_breakpad::ExceptionHandler> m_handler;
    // Written by any thread, read inside the crash signal handler: lock-free by requirement.
    static std::atomic<bool> m_reportCrashToSystem;
    static_assert(std::atomic<bool>::is_always_lock_free, "read inside a signal handler");
};

} // namespace crashdump
