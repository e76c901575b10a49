#pragma once

#include "AddressShares.h"
#include "RequestStream.h"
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

class ConnectionStream;

/// cpp-httplib's server with a connection loop of its own, which the library's parser, router
/// and reply writer run inside. Before a request's body is read, its framing is checked:
///   - Transfer-Encoding (chunked or other): 411; the body could not be bounded before reading.
///   - Content-Length not plain decimal digits, beyond 64 bits, or given twice with different
///     values: 400. Above maxBodySize: 413.
///   - a body on a method whose body the library does not read (GET, HEAD, ...): 400, since
///     its bytes would be taken for the next request.
///   - a method whose body the library reads (POST, PUT, PATCH, DELETE, PRI) with no route for
///     the method and path: 404. A Content-Encoding other than identity: 415.
///   - a body above smallBodySize while what the larger bodies being served cost already adds
///     up to largeBodyBudget: 503. A body is weighed at bodyCostPerByte times its length (held
///     and parsed) until raiseBodyShare() weighs it more closely.
/// The head itself is checked as it arrives (RequestStream): the length of each line, the number
/// of header lines and the whole head's size (414, 431), its line ends and header names (400),
/// and its time from the first byte (408, setHeadTimeLimit()).
/// A refusal is answered with Connection: close and the connection is shut right after it; so
/// are the library's own refusals (a malformed request line, multipart/form-data without a
/// boundary: 400), and every request whose declared body was not read whole: no body byte is
/// ever read as a request. A request with neither Content-Length nor Transfer-Encoding has an
/// empty body and is served at once. Replies go out whole (Range is ignored, see RequestStream) and uncompressed,
/// whatever the client accepts. The connection closes after the reply when a Connection token
/// is "close", or for HTTP/1.0 without a "keep-alive" token (tokens in any letter
/// case). Between requests, a connection waits for the next one up to the keep-alive time-out;
/// stopConnections() ends that wait, and every read, at once.
///
/// A body must arrive at minBodyRate bytes per second on average once bodyGrace has passed since
/// its headers, and no read of it may wait longer than the read time-out: a slower one is answered
/// 408 and its connection closed, which returns its share of the budget. A request whose head or
/// body is still arriving when the server stops is answered 503 and closed.
///
/// The server holds at most maxConnections connections (served or waiting for a worker), and
/// fewer when the descriptor limit is low: a third of what the limit leaves beyond
/// descriptorReserve (two servers per process, and descriptors for commands). A connection beyond
/// that is answered 503 at once and closed, without reading its request; so is one still waiting
/// for a worker when the server stops, and one that had no request answered yet.
///
/// Each client address (the peer's IP) holds at most addressConnections of them, and never more
/// than a quarter of the connection cap: one more is answered 503 as soon as a worker takes it,
/// without reading its request. Of each budget an address holds at most its share (503 beyond
/// it), unless what it asks for is all it would hold: one body or reply larger than a share is
/// still served alone.
///
/// A reply goes out whole unless its reader takes nothing for the write limit, or falls below
/// minReplyRate bytes per second on average once replyGrace has passed since the reply's first
/// byte: the reply is then cut, the cut logged, and the connection closed.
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
    /// Whether a route takes the method ("POST", ...) on the request's path; called on worker
    /// threads.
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

    /// Binds, listens and runs the accept loop on the calling thread until the server stops:
    /// listen() with a backlog of the worker count instead of the library's 5, past which a
    /// burst of connections would see its handshakes dropped and retried a second or more later.
    /// False when binding or listening fails.
    bool serve(const std::string& host, int port);

    /// From now on, connections waiting for a request or for request bytes end; requests being
    /// handled finish and their replies go out, within the write limit from the first time their
    /// writing waits after the stop. Any thread.
    void stopConnections();

    /// Run on the worker that serves a request, before it spends the memory: Taken::Yes, or which
    /// limit has no room (the server's budget, or its client address's share), and then nothing
    /// changes. Either share goes back once the reply has been written or the connection has
    /// ended. Outside a request of a GuardedServer: Taken::Yes, nothing reserved.
    /// The request's share of the large-body budget becomes at least cost (bytes).
    static AddressShares::Taken raiseBodyShare(std::uint64_t cost);
    /// Adds bytes to the request's share of the reply budget.
    static AddressShares::Taken reserveReply(std::uint64_t bytes);

    /// What a worker knows of the request that it serves (defined with the class's code).
    struct Exchange;

private:
    /// The connection loop replaces this private virtual of the library's and calls its
    /// protected process_request, as they are in this version only: another version must be
    /// checked against the loop before it is taken.
    static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
                  "GuardedServer's connection loop is written against cpp-httplib 0.11.4");

    /// Runs on a worker, for the life of one accepted connection.
    bool process_and_close_socket(socket_t socket) override;
    /// Serves the connection unless its address holds its share of connections already.
    void serveClient(socket_t socket);
    void serveConnection(socket_t socket, const AddressShares::Address& address);
    enum class AfterRequest
    {
        NextRequest, ///< the connection is kept
        Close,
        Linger, ///< closes once what the peer still sends has been discarded for a while
        Answer, ///< answers the refusal, then closes
    };
    /// Serves the request whose first byte has arrived, to its reply; a refusal of the request's
    /// stream is copied out.
    AfterRequest serveRequest(ConnectionStream& stream, const AddressShares::Address& address, bool last,
                              RequestStream::Refusal& refusal);
    /// The server's own reply to a request that its stream refused; the connection then closes.
    void answerRefusal(socket_t socket, ConnectionStream& stream, const RequestStream::Refusal& refusal);
    /// Runs on the listener thread for a connection that the worker pool refuses.
    void refuseConnection(socket_t socket) const;
    /// The connections this server may hold, from the descriptor limit at the time of the call.
    std::size_t connectionCap() const;

    /// Runs on the worker after the request's headers are read, before anything else.
    void prepare(httplib::Request& request, Exchange& exchange, bool& closing);
    void check(const httplib::Request& request, Exchange& exchange);
    /// Nothing when the body's share is taken, else the refusal's text.
    const char* reserve(std::uint64_t length, Exchange& exchange);
    void release(const Exchange& exchange);

    std::chrono::milliseconds readLimit() const;
    std::chrono::milliseconds writeLimit() const;

    const Limits m_limits;
    const RouteCheck m_routed;
    std::chrono::milliseconds m_headTimeLimit = defaultHeadTimeLimit;
    /// Readable once the server stops; every connection waits on it beside its socket.
    int m_stopDescriptor;
    std::atomic<bool> m_stopping{false};
    /// What the large bodies being served cost, and what the replies hold: the shares of every
    /// Exchange of this server, by client address; and the connections of each address.
    AddressShares m_shares;
};

} // namespace http
