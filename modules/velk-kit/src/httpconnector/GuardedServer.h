#pragma once

#include "AddressShares.h"
#include "httpconnector/Httplib.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Connection;
struct RequestHead;

/// cpp-httplib's server, fed by an event loop of its own (ConnectionLoop): one thread per server
/// owns every socket (accepts, reads, writes, deadlines), and a worker takes a request only once
/// its head and its whole body are in memory, runs the library's parser, router and handler over
/// them, and hands the reply back. Idle connections, slow heads, slow bodies and slow readers
/// cost a descriptor and bounded buffers, never a thread.
///
/// Where a request ends is decided by one strict parser (HeadParser) from the bytes as they
/// arrived; the library sees only the request line and the header map of a head it accepted,
/// and exactly the body that the head declared. Before a body is read, the head is checked:
///   - Content-Length above maxBodySize: 413; a body on a method whose body the library does not
///     read (GET, HEAD, ...): 400;
///   - a method whose body the library reads (POST, PUT, PATCH, DELETE, PRI) with no route for
///     the method and path: 404. A Content-Encoding other than identity: 415.
///   - a body above smallBodySize while what the larger bodies being served cost already adds
///     up to largeBodyBudget, or its client address's share of it: 503. A body is weighed at
///     bodyCostPerByte times its length (held and parsed) until raiseBodyShare() weighs it more
///     closely.
/// A refusal is answered with Connection: close, logged (at most a line per client address every
/// AddressShares::reportInterval, with a count), and the connection shut and closed once what
/// the peer still sends has been read and dropped for a second. Replies go out whole (Range is
/// not passed on) and uncompressed (nor is Accept-Encoding). The connection stays open for the
/// next request unless a Connection token is "close", the request is HTTP/1.0 without
/// "keep-alive" (tokens in any letter case), or the keep-alive count is reached; between
/// requests it waits up to the keep-alive time-out.
///
/// Deadlines: a head must arrive whole within the head time limit of its first byte; a body at
/// minBodyRate bytes per second on average once bodyGrace has passed since its head (408
/// beyond, and the connection closes, which gives its share back). A reply goes out whole unless
/// its reader takes nothing for the write time-out, or falls below minReplyRate bytes per
/// second on average once replyGrace has passed since the reply's first byte: it is then cut,
/// logged, and the connection closed.
///
/// The server holds at most maxConnections connections, fewer when the descriptor limit is low
/// (a third of what it leaves beyond descriptorReserve: two servers per process, and descriptors
/// for commands): one beyond them is answered 503 at once and closed, without reading its
/// request. Each client address (the peer's IP) holds at most addressConnections of them, and
/// never more than a quarter of the cap; of each budget an address holds at most its share (503
/// beyond it), unless what it asks for is all it would hold. At stop, a connection whose head or
/// body is still arriving, one that never had a reply, and a request still waiting for a worker
/// get 503 "The server is stopping"; requests being handled finish and their replies go out
/// within the write time-out.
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
        std::size_t bodyCostPerByte;
        /// What the replies being built or written may hold at once (reserveReply).
        std::size_t replyBudget;
        /// Handlers running at once.
        std::size_t workers;
        std::size_t maxConnections;
        std::size_t descriptorReserve;
        std::chrono::milliseconds bodyGrace;
        std::uint64_t minBodyRate; ///< bytes per second, > 0
        /// Connections held at once from one client address.
        std::size_t addressConnections;
        /// What one client address may hold of largeBodyBudget and of replyBudget.
        std::size_t addressBodyShare;
        std::size_t addressReplyShare;
        std::chrono::milliseconds replyGrace;
        std::uint64_t minReplyRate; ///< bytes per second, > 0
    };
    /// Whether a route takes the method ("POST", ...) on the path; called on the loop's thread.
    using RouteCheck = std::function<bool(const std::string& method, const std::string& path)>;

    static constexpr std::chrono::seconds defaultHeadTimeLimit{15};

    /// The process's soft descriptor limit; none when it cannot be read or is unlimited.
    static std::optional<std::uint64_t> softDescriptorLimit();
    /// The connections a server holds at most under descriptorLimit: a third of what the limit
    /// leaves beyond descriptorReserve, at least one, at most maxConnections.
    static std::size_t connectionShare(std::uint64_t descriptorLimit, std::size_t maxConnections,
                                       std::size_t descriptorReserve);

    GuardedServer(const Limits& limits, RouteCheck routed);
    ~GuardedServer() override;

    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;

    /// How long a request's head may take to arrive, from its first byte (408 beyond). Call
    /// before serve().
    void setHeadTimeLimit(std::chrono::milliseconds limit);

    /// Binds, listens (with a backlog of the connection cap instead of the library's 5) and runs
    /// the event loop on the calling thread until stopConnections() and the end of every
    /// connection. False when binding or listening fails.
    bool serve(const std::string& host, int port);

    /// Ends serving: no new connection is taken, waiting connections end (503 where one is
    /// owed), requests being handled finish and their replies go out within the write time-out;
    /// then serve() returns. Any thread, before or during serve().
    void stopConnections();

    /// Run on the worker that serves a request, before it spends the memory: Taken::Yes, or which
    /// limit has no room (the server's budget, or its client address's share), and then nothing
    /// changes. Either share goes back once the reply has been written or the connection has
    /// ended. Outside a request of a GuardedServer: Taken::Yes, nothing reserved.
    /// The request's share of the large-body budget becomes at least cost (bytes).
    static AddressShares::Taken raiseBodyShare(std::uint64_t cost);
    /// Adds bytes to the request's share of the reply budget.
    static AddressShares::Taken reserveReply(std::uint64_t bytes);
    /// When the request that the calling worker serves was whole and began to wait for a worker;
    /// none outside a request.
    static std::optional<std::chrono::steady_clock::time_point> requestArrival();

private:
    friend class ConnectionLoop;

    /// The library's process_request is written against this version: another must be checked
    /// against the loop (what it reads of the stream, in which order) before it is taken.
    static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
                  "GuardedServer's event loop is written against cpp-httplib 0.11.4");

    /// On the loop's thread, once the head is accepted and before any body byte: the refusal of
    /// the request (its status, status text and reason), or status 0 when its body may be read;
    /// the body's share of the budget is then taken.
    struct Verdict
    {
        int status = 0;
        const char* statusText = "";
        const char* reason = "";
    };
    Verdict check(Connection& connection);
    /// How long a worker whose reply went out whole waits for the next request on its kept
    /// connection before it hands the connection back to the loop: a client that sends at once
    /// is then served without two hand-offs per request.
    static constexpr std::chrono::milliseconds nextRequestWait{1};

    /// On a worker: serves the request, then each next one that arrives whole within
    /// nextRequestWait and passes check(); then closes the connection if its exchange is over.
    void serveOnWorker(Connection& connection);
    /// On a worker: the library parses, routes and answers the request; the reply is written, or
    /// left in the connection's output for the loop.
    void handle(Connection& connection);
    /// Takes the next request of a kept connection when it is whole and may be served, with the
    /// bookkeeping the loop would do; false, the connection left for the loop as it is, otherwise.
    bool takeNextRequest(Connection& connection);
    /// Waits up to nextRequestWait for bytes and reads what has arrived into the input.
    bool receiveSoon(Connection& connection);
    /// On the worker, after a reply that ends its connection and went out whole: the connection
    /// closes at once (its socket set to -1), and its place and shares go back.
    void closeIfDone(Connection& connection);
    /// Gives the request's shares back.
    void release(Connection& connection);

    /// The connections this server may hold, from the descriptor limit at the time of the call.
    std::size_t connectionCap() const;
    std::chrono::milliseconds writeLimit() const;

    const Limits m_limits;
    const RouteCheck m_routed;
    std::chrono::milliseconds m_headTimeLimit = defaultHeadTimeLimit;
    /// Readable once the server stops; the loop watches it.
    int m_stopDescriptor;
    std::atomic<bool> m_stopping{false};
    /// What the large bodies being served cost, and what the replies hold, by client address;
    /// and the connections of each address.
    AddressShares m_shares;
};

} // namespace http
