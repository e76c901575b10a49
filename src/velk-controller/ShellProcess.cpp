#include "velk-controller/ShellProcess.h"

#include <csignal>
#include <unistd.h>

namespace velkcontroller {

ShellProcess::ShellProcess(QObject* parent)
    : QProcess(parent)
{
    // The child leads its group; its id stays known after the child has been reaped, so that
    // processes it left behind can still be reached.
    connect(this, &QProcess::started, this, [this] { m_groupId = processId(); });
}

void ShellProcess::signalGroup(int signal)
{
    if (m_groupId > 0) {
        ::kill(static_cast<pid_t>(-m_groupId), signal);
    }
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void ShellProcess::setupChildProcess()
{
    ::setpgid(0, 0);

    // The service ignores SIGPIPE (the HTTP library does so); exec keeps ignored signals
    // ignored, and a pipeline in a command must see the default.
    for (int signal = 1; signal < NSIG; ++signal) {
        ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace velkcontroller
