#include "CrashHandler_nix.h"

#include <client/linux/handler/exception_handler.h>
#include <client/linux/handler/minidump_descriptor.h>

namespace crashdump {

std::unique_ptr<google_breakpad::ExceptionHandler> CrashHandlerPrivate::m_handler;
std::atomic<bool> CrashHandlerPrivate::m_reportCrashToSystem{false};

namespace {

// The dump is written by the crashing process itself, not by a separate crash server.
constexpr int noCrashServer = -1;

} // namespace

bool DumpCallback(const google_breakpad::MinidumpDescriptor& /*md*/, void* /*context*/, bool success)
{
    // Async-signal-safe: one lock-free atomic load and nothing else.
    return success || !CrashHandlerPrivate::m_reportCrashToSystem.load(std::memory_order_relaxed);
}

CrashHandlerPrivate::~CrashHandlerPrivate()
{
    m_handler.reset();
}

void CrashHandlerPrivate::initCrashHandler(const std::string& directory)
{
    if (m_handler) {
        return;
    }
    const google_breakpad::MinidumpDescriptor descriptor(directory);
    m_handler = std::make_unique<google_breakpad::ExceptionHandler>(descriptor, /*filter=*/nullptr, DumpCallback,
                                                                    /*callback_context=*/nullptr,
                                                                    /*install_handler=*/true, noCrashServer);
}

bool CrashHandlerPrivate::writeMinidump()
{
    return m_handler && m_handler->WriteMinidump();
}

void CrashHandlerPrivate::setReportCrashToSystem(bool report)
{
    m_reportCrashToSystem.store(report, std::memory_order_relaxed);
}

} // namespace crashdump
