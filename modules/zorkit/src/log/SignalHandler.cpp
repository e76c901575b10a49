#include "log/SignalHandler.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

namespace appkit {

namespace {

int wakeupPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeupPipe[1], &byte, 1);
    errno = savedErrno;
}

sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

/// Delivers what is pending now, to the handler or, when none could be installed, by default.
void unblockStopSignals()
{
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

} // namespace

void blockStopSignals()
{
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void installSignalHandler(QCoreApplication* application)
{
    if (wakeupPipe[0] != -1) {
        return;
    }
    if (::pipe2(wakeupPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a pipe, a stop signal ends the process as it would without a handler, rather
        // than staying blocked for ever.
        unblockStopSignals();
        return;
    }
    auto* notifier = new QSocketNotifier(wakeupPipe[0], QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application, [application] {
        char buffer[16];
        while (::read(wakeupPipe[0], buffer, sizeof(buffer)) > 0) { }
        application->quit();
    });

    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    unblockStopSignals();
}

} // namespace appkit
