#include "GuardedServer.h"

#include "ConnectionStream.h"
#include "RequestStream.h"
#include "WorkerPool.h"
#include "log/Log2.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace http {

/// Lives while the worker serves one request. The pre-routing handler finds it through
/// t_exchange; its shares of the large-body and reply budgets go back when it ends, after the
/// reply has been written.
struct GuardedServer::Exchange
{
    Exchange(GuardedServer& server, const AddressShares::Address& address);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    GuardedServer& server;
    const AddressShares::Address address; ///< the client's
    bool headRead = false;
    int refusal = 0; ///< the status that refuses the request; 0: none
    const char* reason = "";
    std::uint64_t reservedBytes = 0; ///< share of the large-body budget
    std::uint64_t replyBytes = 0; ///< share of the reply budget
    std::uint64_t bodyLength = 0; ///< declared, of an accepted request whose body is read
};

namespace {

/// How long a refused connection still takes in what the peer sends before it is closed.
constexpr std::chrono::seconds refusalLinger(1);

/// The request that this worker serves, while the library processes it.
thread_local GuardedServer::Exchange* t_exchange = nullptr;

/// Set on the listener thread while it runs a job that the worker pool refused.
thread_local bool t_refusing = false;

/// A connection's place in its address's share, while a worker serves it.
class ClientConnection
{
public:
    ClientConnection(AddressShares& shares, const AddressShares::Address& address)
        : m_shares(shares)
        , m_address(address)
    {
    }
    ~ClientConnection() { m_shares.leave(m_address); }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

private:
    AddressShares& m_shares;
    const AddressShares::Address& m_address;
};

/// Bytes of a refused connection's request read (and dropped) before it is closed, so that the
/// close does not reset the connection and destroy the reply: what one request head can hold.
constexpr std::size_t refusalDrain = 64 * 1024;

/// Reads what has arrived already, up to limit bytes, without waiting.
void drainArrived(socket_t socket, std::size_t limit)
{
    char block[4096];
    while (limit > 0) {
        const ssize_t count = ::recv(socket, block, std::min(sizeof(block), limit), MSG_DONTWAIT);
        if (count <= 0) {
            return;
        }
        limit -= static_cast<std::size_t>(count);
    }
}

/// A complete reply that ends the connection, sent without waiting: it is small, and goes to a
/// socket that has nothing else to send.
void sendFinalReply(socket_t socket, int status, const char* statusText, const std::string& text)
{
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + statusText
                              + "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: "
                              + std::to_string(text.size()) + "\r\n\r\n" + text;
    ::send(socket, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

/// Answers 503 with the text and ends the connection, without waiting on the peer: what it sent
/// already is read and dropped, so that the close does not reset the connection.
void refuseAtOnce(socket_t socket, const char* text)
{
    drainArrived(socket, refusalDrain);
    sendFinalReply(socket, 503, "Service Unavailable", text);
    ::shutdown(socket, SHUT_WR);
    drainArrived(socket, refusalDrain);
}

/// The methods whose body the library reads before it calls a handler.
bool readsBody(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

/// The declared body length, 0 without Content-Length. False when a value is not plain decimal
/// digits (the library would read "abc" as 0 and "-1" as 2^64 - 1), does not fit in 64 bits, or
/// differs from another Content-Length (the library would take the first).
bool declaredLength(const httplib::Request& request, std::uint64_t& length)
{
    length = 0;
    bool first = true;
    const auto values = request.headers.equal_range("Content-Length");
    for (auto it = values.first; it != values.second; ++it) {
        const std::string& text = it->second;
        std::uint64_t value = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()
            || (!first && value != length)) {
            return false;
        }
        length = value;
        first = false;
    }
    return true;
}

/// The library inflates gzip, deflate and brotli bodies without limit.
bool encoded(const httplib::Request& request)
{
    const auto values = request.headers.equal_range("Content-Encoding");
    for (auto it = values.first; it != values.second; ++it) {
        if (::strcasecmp(it->second.c_str(), "identity") != 0) {
            return true;
        }
    }
    return false;
}

/// Whether a token of the Connection headers (comma-separated lists) is the given one, in any
/// letter case.
bool hasConnectionToken(const httplib::Request& request, std::string_view token)
{
    const auto values = request.headers.equal_range("Connection");
    for (auto it = values.first; it != values.second; ++it) {
        std::string_view list = it->second;
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            std::string_view item = list.substr(0, comma);
            list.remove_prefix(std::min(comma + 1, list.size()));
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (item.size() == token.size() && ::strncasecmp(item.data(), token.data(), token.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

/// HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes unless told to keep it.
bool closesAfterReply(const httplib::Request& request)
{
    return hasConnectionToken(request, "close")
           || (request.version == "HTTP/1.0" && !hasConnectionToken(request, "keep-alive"));
}

std::chrono::milliseconds milliseconds(time_t seconds, time_t microseconds)
{
    return std::chrono::seconds(seconds)
           + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(microseconds));
}

} // namespace

GuardedServer::Exchange::Exchange(GuardedServer& server, const AddressShares::Address& address)
    : server(server)
    , address(address)
{
    t_exchange = this;
}

GuardedServer::Exchange::~Exchange()
{
    t_exchange = nullptr;
    server.release(*this);
}

GuardedServer::GuardedServer(const Limits& limits, RouteCheck routed)
    : m_limits(limits)
    , m_routed(std::move(routed))
    , m_stopDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_shares({limits.largeBodyBudget, limits.addressBodyShare, limits.replyBudget, limits.addressReplyShare})
{
    if (m_stopDescriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // Runs on the listener thread when it starts serving, after the process set its limits.
    new_task_queue = [server = this] {
        const std::size_t cap = server->connectionCap();
        server->m_shares.open(cap, std::min(server->m_limits.addressConnections, cap / 4));
        return new WorkerPool(server->m_limits.workers, cap, [server](WorkerPool::Job& job) {
            t_refusing = true;
            job();
            t_refusing = false;
        });
    };
    set_payload_max_length(limits.maxBodySize);
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.method == "HEAD") {
            // The library would advertise "bytes"; ranges are ignored.
            response.set_header("Accept-Ranges", "none");
        }
        if (t_exchange == nullptr || t_exchange->refusal == 0) {
            return HandlerResponse::Unhandled;
        }
        response.status = t_exchange->refusal;
        response.set_content(t_exchange->reason, "text/plain");
        return HandlerResponse::Handled;
    });
}

GuardedServer::~GuardedServer()
{
    ::close(m_stopDescriptor);
}

bool GuardedServer::serve(const std::string& host, int port)
{
    if (!bind_to_port(host, port)) {
        return false;
    }
    // Listening again only changes the backlog; should it fail, the library's stays.
    ::listen(svr_sock_, static_cast<int>(m_limits.workers));
    return listen_after_bind();
}

void GuardedServer::setHeadTimeLimit(std::chrono::milliseconds limit)
{
    m_headTimeLimit = limit;
}

void GuardedServer::stopConnections()
{
    m_stopping = true;
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, and then it is readable already.
    [[maybe_unused]] const ssize_t written = ::write(m_stopDescriptor, &one, sizeof(one));
}

std::optional<std::uint64_t> GuardedServer::softDescriptorLimit()
{
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(descriptors.rlim_cur);
}

std::size_t GuardedServer::connectionShare(std::uint64_t descriptorLimit, std::size_t maxConnections,
                                           std::size_t descriptorReserve)
{
    // A third of what the reserve leaves: the two servers of a process take two thirds, and the
    // last third is left to what their handlers open (a running command holds six).
    const std::uint64_t share = descriptorLimit > descriptorReserve ? (descriptorLimit - descriptorReserve) / 3 : 0;
    // One connection at least, or the server would answer nothing.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, maxConnections));
}

std::size_t GuardedServer::connectionCap() const
{
    const std::optional<std::uint64_t> limit = softDescriptorLimit();
    return limit ? connectionShare(*limit, m_limits.maxConnections, m_limits.descriptorReserve)
                 : m_limits.maxConnections;
}

void GuardedServer::refuseConnection(socket_t socket) const
{
    refuseAtOnce(socket, m_stopping ? "The server is stopping" : "Too many connections; try again later");
}

bool GuardedServer::process_and_close_socket(socket_t socket)
{
    try {
        if (t_refusing) {
            refuseConnection(socket);
        } else {
            serveClient(socket);
        }
    } catch (const std::exception& error) {
        LOG_ERROR << "Http connection failed: " << error.what();
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return true;
}

void GuardedServer::serveClient(socket_t socket)
{
    const AddressShares::Address address = AddressShares::peerAddress(socket);
    AddressShares::Refusal refusal;
    if (!m_shares.enter(address, refusal)) {
        if (refusal.report) {
            LOG_WARNING << "Http connections from " << AddressShares::text(address)
                        << " beyond its share refused with 503: " << refusal.refused << " since the last report";
        }
        refuseAtOnce(socket,
                     m_stopping ? "The server is stopping" : "Too many connections from this address; try again later");
        return;
    }
    const ClientConnection held(m_shares, address);
    serveConnection(socket, address);
}

void GuardedServer::serveConnection(socket_t socket, const AddressShares::Address& address)
{
    ConnectionStream stream(socket, m_stopDescriptor, readLimit(), writeLimit());
    stream.limitReplies(m_limits.replyGrace, m_limits.minReplyRate);
    const std::chrono::seconds keepAlive(keep_alive_timeout_sec_);
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!stream.waitForRequest(keepAlive)) {
            // A connection that waited for a worker, or for its first reply, is owed an answer.
            if (m_stopping && left == keep_alive_max_count_) {
                refuseConnection(socket);
            }
            return;
        }
        RequestStream::Refusal refusal;
        // The request's shares of the budgets are back once it returns.
        switch (serveRequest(stream, address, left == 1, refusal)) {
        case AfterRequest::NextRequest:
            continue;
        case AfterRequest::Close:
            return;
        case AfterRequest::Linger:
            // The peer sees the end of the reply at once.
            ::shutdown(socket, SHUT_WR);
            stream.discardInput(refusalLinger);
            return;
        case AfterRequest::Answer:
            answerRefusal(socket, stream, refusal);
            return;
        }
    }
}

GuardedServer::AfterRequest GuardedServer::serveRequest(ConnectionStream& stream, const AddressShares::Address& address,
                                                        bool last, RequestStream::Refusal& refusal)
{
    Exchange exchange(*this, address);
    bool closing = false;
    RequestStream requestStream(stream, exchange.headRead, m_headTimeLimit);
    const bool written = process_request(
        requestStream, last, closing, [server = this, &exchange, &closing, &stream](httplib::Request& request) {
            server->prepare(request, exchange, closing);
            if (exchange.refusal == 0 && exchange.bodyLength > 0) {
                stream.expectBody(exchange.bodyLength, server->m_limits.bodyGrace, server->m_limits.minBodyRate);
            }
        });
    if (requestStream.refusal().status != 0) {
        refusal = requestStream.refusal();
        return AfterRequest::Answer;
    }
    // The library refuses a malformed request line before prepare() runs, and some requests
    // (multipart/form-data without a boundary) before their body: the unread rest cannot be taken
    // for the next request.
    if (exchange.refusal != 0 || (written && !exchange.headRead) || stream.bodyUnread()) {
        return AfterRequest::Linger;
    }
    return !written || closing || !exchange.headRead ? AfterRequest::Close : AfterRequest::NextRequest;
}

void GuardedServer::answerRefusal(socket_t socket, ConnectionStream& stream, const RequestStream::Refusal& refusal)
{
    sendFinalReply(socket, refusal.status, refusal.statusText, refusal.reason);
    ::shutdown(socket, SHUT_WR);
    if (m_stopping) {
        // Waits end at once now: only what has arrived is read before the close.
        drainArrived(socket, refusalDrain);
        return;
    }
    LOG_WARNING << "Http request refused (" << refusal.status << " " << refusal.reason << "); connection closed";
    stream.discardInput(refusalLinger);
}

void GuardedServer::prepare(httplib::Request& request, Exchange& exchange, bool& closing)
{
    exchange.headRead = true;
    // Replies are mostly Base64 of compressed archives: compressing them costs far more time
    // than it saves bytes.
    request.headers.erase("Accept-Encoding");
    check(request, exchange);
    // A refusal leaves the body unread, so the connection cannot carry another request. The
    // library compares the Connection value exactly, and its reply says "close" only for a
    // first value of exactly "close": the decision is taken here and written so.
    closing = exchange.refusal != 0 || closesAfterReply(request);
    request.headers.erase("Connection");
    if (closing) {
        request.set_header("Connection", "close");
    }
    if (exchange.refusal != 0) {
        // The refusal is the final answer, not a "100 Continue" first.
        request.headers.erase("Expect");
    } else if (!request.has_header("Content-Length")) {
        // Without it the library would read the body until the peer closes.
        request.set_header("Content-Length", "0");
    } else {
        // The library appends the body 4 KiB at a time; a part of several MiB would otherwise be
        // copied again at every growth. The length is within the bounds checked above.
        request.body.reserve(static_cast<std::size_t>(exchange.bodyLength));
    }
}

void GuardedServer::check(const httplib::Request& request, Exchange& exchange)
{
    const auto refuse = [&exchange](int status, const char* reason) {
        exchange.refusal = status;
        exchange.reason = reason;
    };
    std::uint64_t length = 0;
    if (request.has_header("Transfer-Encoding")) {
        refuse(411, "A body needs a Content-Length; Transfer-Encoding is not accepted");
    } else if (!declaredLength(request, length)) {
        refuse(400, "Malformed Content-Length");
    } else if (length > m_limits.maxBodySize) {
        refuse(413, "Body too large");
    } else if (!readsBody(request.method)) {
        if (length > 0) {
            refuse(400, "This method takes no body");
        }
    } else if (!m_routed(request.method, request.path)) {
        refuse(404, "No route takes this method on this path");
    } else if (encoded(request)) {
        refuse(415, "Content-Encoding is not accepted");
    } else if (const char* full = reserve(length, exchange)) {
        refuse(503, full);
    } else {
        exchange.bodyLength = length;
    }
}

const char* GuardedServer::reserve(std::uint64_t length, Exchange& exchange)
{
    if (length <= m_limits.smallBodySize) {
        return nullptr;
    }
    // Within maxBodySize, so the product cannot overflow.
    const std::uint64_t cost = length * m_limits.bodyCostPerByte;
    const AddressShares::Taken taken =
        m_shares.take(AddressShares::Budget::LargeBody, exchange.address, cost, exchange.reservedBytes);
    if (taken != AddressShares::Taken::Yes) {
        return AddressShares::refusal(AddressShares::Budget::LargeBody, taken);
    }
    exchange.reservedBytes = cost;
    return nullptr;
}

void GuardedServer::release(const Exchange& exchange)
{
    m_shares.giveBack(AddressShares::Budget::LargeBody, exchange.address, exchange.reservedBytes);
    m_shares.giveBack(AddressShares::Budget::Reply, exchange.address, exchange.replyBytes);
}

AddressShares::Taken GuardedServer::raiseBodyShare(std::uint64_t cost)
{
    Exchange* exchange = t_exchange;
    if (exchange == nullptr || cost <= exchange->reservedBytes) {
        return AddressShares::Taken::Yes;
    }
    const AddressShares::Taken taken = exchange->server.m_shares.take(
        AddressShares::Budget::LargeBody, exchange->address, cost - exchange->reservedBytes, exchange->reservedBytes);
    if (taken == AddressShares::Taken::Yes) {
        exchange->reservedBytes = cost;
    }
    return taken;
}

AddressShares::Taken GuardedServer::reserveReply(std::uint64_t bytes)
{
    Exchange* exchange = t_exchange;
    if (exchange == nullptr) {
        return AddressShares::Taken::Yes;
    }
    const AddressShares::Taken taken =
        exchange->server.m_shares.take(AddressShares::Budget::Reply, exchange->address, bytes, exchange->replyBytes);
    if (taken == AddressShares::Taken::Yes) {
        exchange->replyBytes += bytes;
    }
    return taken;
}

std::chrono::milliseconds GuardedServer::readLimit() const
{
    return milliseconds(read_timeout_sec_, read_timeout_usec_);
}

std::chrono::milliseconds GuardedServer::writeLimit() const
{
    return milliseconds(write_timeout_sec_, write_timeout_usec_);
}

} // namespace http
