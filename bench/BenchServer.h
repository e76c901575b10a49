#pragma once

// What the benchmark servers that bench/*.sh start have in common.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace bench {

/// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int freePort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

/// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards;
/// call it first, then waitForStopSignal on the main thread.
inline sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

inline void waitForStopSignal(const sigset_t& stopSignals)
{
    int received = 0;
    sigwait(&stopSignals, &received);
}

} // namespace bench
