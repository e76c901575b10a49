#include "log/SignalHandler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <csignal>

namespace {

using Handler = void (*)(int);

Handler handlerOf(int signal)
{
    struct sigaction current
    {
    };
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

} // namespace

TEST(SignalHandler, TerminationSignalsEndTheEventLoop)
{
    auto* application = QCoreApplication::instance();
    const auto segvBefore = handlerOf(SIGSEGV);
    const auto chldBefore = handlerOf(SIGCHLD);
    // One that comes while the application starts waits, blocked, and ends the loop once it runs.
    appkit::blockStopSignals();
    ::raise(SIGTERM);
    appkit::installSignalHandler(application);
    QTimer earlyFailSafe;
    earlyFailSafe.setSingleShot(true);
    QObject::connect(&earlyFailSafe, &QTimer::timeout, application, [application] { application->exit(77); });
    earlyFailSafe.start(10000);
    EXPECT_EQ(application->exec(), 0);

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QTimer::singleShot(0, application, [signal] { ::raise(signal); });
        // A fail-safe exit code tells a hang apart from the handler's quit().
        QTimer failSafe;
        failSafe.setSingleShot(true);
        QObject::connect(&failSafe, &QTimer::timeout, application, [application] { application->exit(77); });
        failSafe.start(10000);
        EXPECT_EQ(application->exec(), 0);
    }

    // Crash signals stay with the crash handler and SIGCHLD with whoever reaps children: the
    // handler of SIGINT and SIGTERM reaches neither, and children can still be waited for.
    EXPECT_EQ(handlerOf(SIGINT), handlerOf(SIGTERM));
    EXPECT_EQ(handlerOf(SIGSEGV), segvBefore);
    EXPECT_EQ(handlerOf(SIGCHLD), chldBefore);
    EXPECT_NE(handlerOf(SIGCHLD), SIG_IGN);
}
