/*
 * Public side of the crash handler: a function-local singleton that forwards each call to the
 * CrashHandlerPrivate it owns.
 */
#include "crashdump/CrashHandler.h"

#include "CrashHandler_nix.h"

namespace crashdump {

CrashHandler* CrashHandler::instance()
{
    static CrashHandler handler;
    return &handler;
}

CrashHandler::CrashHandler()
    : m_impl(new CrashHandlerPrivate)
{
}

CrashHandler::~CrashHandler() = default;

void CrashHandler::init(const std::string& dumpsDirectory)
{
    m_impl->initCrashHandler(dumpsDirectory);
}

void CrashHandler::setReportCrashesToSystem(bool report)
{
    // Static, because the flag belongs to the process, so it can be set before init.
    CrashHandlerPrivate::setReportCrashToSystem(report);
}

bool CrashHandler::writeMinidump()
{
    return m_impl->writeMinidump();
}

} // namespace crashdump
