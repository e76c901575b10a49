#include "log/SignalHandler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <csignal>

TEST(SignalHandler, TerminationSignalsEndTheEventLoop)
{
    auto* application = QCoreApplication::instance();
    appkit::installSignalHandler(application);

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

    struct sigaction current {};
    ::sigaction(SIGSEGV, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    ::sigaction(SIGCHLD, nullptr, &current);
    EXPECT_NE(current.sa_handler, reinterpret_cast<void (*)(int)>(SIG_IGN));
}
