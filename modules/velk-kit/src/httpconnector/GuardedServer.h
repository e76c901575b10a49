#pragma once

#include "httpconnector/Httplib.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace http {

/// cpp-httplib's server with a connection loop of its own, which the library's parser, router
/// and reply writer run inside. Before a request's body is read, its framing is checked:
///   - Transfer-Encoding (chunked or other): 411; the body could not be bounded before reading.
///   - Content-Length not plain decimal digits, beyond 64 bits, or given twice with different
///     values: 400. Above maxBodySize: 413.
///   - a body on a method whose body the library does not read (GET, HEAD, ...): 400, since
///     its bytes would be taken for the next request.
///   - a method whose body the library reads (POST, PUT, PATCH, DELETE, PRI) but that no route
///     takes: 404. A Content-Encoding other than identity: 415.
///   - a body above smallBodySize while the larger bodies being served already add up to
///     largeBodyBudget: 503.
/// A refusal is answered with Connection: close and the connection is shut right after it.
/// A body must arrive at minBodyRate bytes per second on average once bodyGrace has passed since
/// its headers: a slower one is answered 408 and its connection closed, which returns its share
/// of the budget.
///
/// The server holds at most maxConnections connections (served or waiting for a worker), and
/// fewer when the descriptor limit is low: half of what the limit leaves beyond descriptorReserve
/// (two servers per process, and descriptors for commands and files). A connection beyond that
/// is answered 503 at once and closed, without reading its request; so is one still waiting for a
/// worker when the server stops, and one that had no request answered yet.
/// A request with neither Content-Length nor Transfer-Encoding has an empty body and is served
/// at once. Between requests, a connection waits for the next one up to the keep-alive time-out;
/// stopConnections() ends that wait, and every read, at once.
///
/// The pre-routing handler belongs to this class: do not replace it.
class GuardedServer : public httplib::Server
{
public:
    struct Limits
    {
        std::size_t maxBodySize;
        std::size_t smallBodySize;
        std::size_t largeBodyBudget;
        std::size_t workers;
        std::size_t maxConnections;
        std::size_t descriptorReserve;
        std::chrono::milliseconds bodyGrace;
        std::uint64_t minBodyRate; ///< bytes per second, > 0
    };
    /// Whether some route takes the method ("POST", ...); called on worker threads.
    using MethodCheck = std::function<bool(const std::string& method)>;

    GuardedServer(const Limits& limits, MethodCheck routesMethod);
    ~GuardedServer() override;

    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;

    /// Binds, listens and runs the accept loop on the calling thread until the server stops:
    /// listen() with a backlog of the worker count instead of the library's 5, past which a
    /// burst of connections would see its handshakes dropped and retried a second or more later.
    /// False when binding or listening fails.
    bool serve(const std::string& host, int port);

    /// From now on, connections waiting for a request or for request bytes end; requests being
    /// handled finish and their replies go out. Any thread.
    void stopConnections();

    /// What a worker knows of the request that it serves (defined with the class's code).
    struct Exchange;

private:
    /// Runs on a worker, for the life of one accepted connection.
    bool process_and_close_socket(socket_t socket) override;
    void serveConnection(socket_t socket);
    /// Runs on the listener thread for a connection that the worker pool refuses.
    void refuseConnection(socket_t socket) const;
    /// The connections this server may hold, from the descriptor limit at the time of the call.
    std::size_t connectionCap() const;

    /// Runs on the worker after the request's headers are read, before anything else.
    void prepare(httplib::Request& request, Exchange& exchange, bool& closing);
    void check(const httplib::Request& request, Exchange& exchange);
    bool reserve(std::uint64_t length, Exchange& exchange);
    void release(std::uint64_t reservedBytes);

    std::chrono::milliseconds readLimit() const;
    std::chrono::milliseconds writeLimit() const;

    const Limits m_limits;
    const MethodCheck m_routesMethod;
    /// Readable once the server stops; every connection waits on it beside its socket.
    int m_stopDescriptor;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint64_t> m_largeBodyBytes{0};
};

} // namespace http
