#pragma once

#include "WorkerPool.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace http {

class GuardedServer;
struct Connection;

/// The event loop of one GuardedServer: accepts, reads every head and body, writes what replies
/// the workers left, and keeps every deadline, on the thread that runs run(). A connection goes
/// to a worker only with its request whole, and comes back through handBack().
///
/// Phases of a connection (Connection::Phase): Idle (waiting for a request) → Head → Body →
/// Handling (with a worker) → Writing (what the socket did not take at once) → Idle again, or
/// Lingering (shut for writing, what the peer sends dropped for up to a second) and closed.
/// Deadlines are checked every checkInterval.
class ConnectionLoop
{
public:
    static constexpr std::chrono::milliseconds checkInterval{100};
    /// How long a closing connection still takes in what the peer sends before it is closed.
    static constexpr std::chrono::seconds lingerLimit{1};
    /// Once the server stops, a reply still being written has at most this long (or the write
    /// time-out, if shorter).
    static constexpr std::chrono::seconds stopWriteLimit{5};
    /// What the requests still arriving may hold beyond a small share each: a head's bytes, and
    /// a small body's buffer (a large body is weighed against the large-body budget). A head or
    /// small body of up to freeArrival bytes holds nothing of it, so a client with ordinary
    /// requests never meets it; one beyond it gets 503.
    static constexpr std::size_t freeArrival = 2 * 1024;
    static constexpr std::size_t arrivalBudget = std::size_t(32) * 1024 * 1024;

    /// The listener is the server's, bound and listening; cap is how many connections it holds.
    ConnectionLoop(GuardedServer& server, int listener, std::size_t cap);
    /// Closes what is left (nothing once run() returned) and joins the workers.
    ~ConnectionLoop();

    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    /// Serves until the server stops and every connection has ended.
    void run();

private:
    using Clock = std::chrono::steady_clock;

    void accept();
    void add(int socket, const sockaddr_storage& peer);
    void onEvent(Connection& connection);
    /// Idle or Head: reads what has arrived of the head.
    void receiveHead(Connection& connection);
    /// Parses what has arrived of the head: true when it needs more; otherwise the head has been
    /// taken (takeHead) or refused.
    bool takeParsed(Connection& connection);
    /// After a read or write that moved nothing (count <= 0): true to try again at once (it was
    /// interrupted); otherwise the connection waits for the events (nothing to move yet) or is
    /// closed (its end, or a failure), and false.
    bool retry(Connection& connection, ssize_t count, std::uint32_t events);
    /// Takes the head that the parser accepted: refuses, reads the body, or hands it on.
    void takeHead(Connection& connection);
    void receiveBody(Connection& connection);
    void dispatch(Connection& connection);
    /// Any thread: the worker is done with the connection.
    void handBack(Connection* connection);
    void takeHandedBack();
    void afterHandling(Connection& connection);
    void writeOutput(Connection& connection);
    void afterReply(Connection& connection);
    /// Starts the next request of a kept connection, from what has arrived of it already.
    void nextRequest(Connection& connection);
    enum class Report
    {
        Logged, ///< a broken rule or a deadline: at most a line per address every reportInterval
        Quiet, ///< the server's own limits, routes and stop
    };
    /// Answers with Connection: close, then lingers.
    void refuse(Connection& connection, int status, const char* statusText, const char* reason, Report report);
    void linger(Connection& connection);
    void drain(Connection& connection);
    /// Counts what the reader has taken of the reply; progress when it took more.
    void noteDelivery(Connection& connection, Clock::time_point now);
    /// Whether the reader has taken the whole of the last reply. While it has not, the phase
    /// starts again (an idle or lingering connection waits for it), unless the reader took
    /// nothing for the write limit: the reply is then cut and the connection closed.
    bool replyDelivered(Connection& connection, Clock::time_point now);
    void cut(Connection& connection, const char* reason);
    void close(Connection& connection);
    void arm(Connection& connection, std::uint32_t events);

    /// Whether the connection may hold bytes of a request still arriving (counted against
    /// arrivalBudget beyond freeArrival); false, nothing changed, when the budget has no room.
    bool holdArriving(Connection& connection, std::size_t bytes);
    void releaseArriving(Connection& connection);

    void checkDeadlines(Clock::time_point now);
    void checkDeadline(Connection& connection, Clock::time_point now);
    void beginStop();
    void pauseListener(Clock::time_point now);

    GuardedServer& m_server;
    const int m_listener;
    const std::size_t m_cap;
    const std::size_t m_requestsPerConnection;
    const std::chrono::seconds m_keepAlive;
    const std::chrono::milliseconds m_writeLimit;
    int m_epoll = -1;
    /// Readable when a worker handed a connection back.
    int m_wake = -1;
    std::vector<Connection*> m_connections;
    /// What the connections hold of arrivalBudget.
    std::size_t m_arriving = 0;
    std::mutex m_handedMutex; ///< guards m_handed
    std::vector<Connection*> m_handed;
    std::vector<Connection*> m_taking; ///< the loop's copy of m_handed
    /// Received bytes of heads pass through it.
    std::vector<char> m_scratch;
    bool m_stopping = false;
    Clock::time_point m_stopTime{};
    /// While the process has no descriptor left for a new connection, the listener rests.
    bool m_listenerPaused = false;
    Clock::time_point m_listenerResumes{};
    Clock::time_point m_nextCheck{};
    /// Last, so that it is destroyed first: its workers are joined while the loop still stands.
    WorkerPool m_pool;
};

} // namespace http
