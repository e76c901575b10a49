#include "GuardedServer.h"

#include "Connection.h"
#include "ConnectionLoop.h"
#include "ExchangeStream.h"
#include "HeadParser.h"
#include "log/Log2.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace http {

namespace {

/// The request that this worker serves, while the library processes it.
thread_local Connection::Exchange* t_exchange = nullptr;

/// The methods whose body the library reads before it calls a handler.
bool readsBody(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

/// The library inflates gzip, deflate and brotli bodies without limit.
bool encoded(const RequestHead& head)
{
    return std::any_of(head.fields.begin(), head.fields.end(), [](const auto& field) {
        return equalsIgnoringCase(field.first, "content-encoding") && !equalsIgnoringCase(field.second, "identity");
    });
}

/// Header lines that the library does not get: the loop framed the body and answered
/// "100-continue" itself; replies are whole (the library would build every range of a reply in
/// memory) and uncompressed (replies are mostly Base64 of compressed archives, and compressing
/// them costs far more time than it saves bytes); the server decides whether the connection stays.
bool keptFromLibrary(std::string_view name)
{
    for (const std::string_view kept :
         {"content-length", "transfer-encoding", "expect", "range", "accept-encoding", "connection"}) {
        if (equalsIgnoringCase(name, kept)) {
            return true;
        }
    }
    return false;
}

/// Whether a route may take the request's body: the path before the query. A path with a
/// percent sign is left to the library, which decodes it before routing.
bool routed(const GuardedServer::RouteCheck& check, const RequestHead& head)
{
    const std::string path = head.target.substr(0, head.target.find_first_of("?#"));
    return path.find('%') != std::string::npos || check(head.method, path);
}

std::chrono::milliseconds milliseconds(time_t seconds, time_t microseconds)
{
    return std::chrono::seconds(seconds)
           + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(microseconds));
}

} // namespace

GuardedServer::GuardedServer(const Limits& limits, RouteCheck routed)
    : m_limits(limits)
    , m_routed(std::move(routed))
    , m_stopDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_shares({limits.largeBodyBudget, limits.addressBodyShare, limits.replyBudget, limits.addressReplyShare})
{
    if (m_stopDescriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    set_payload_max_length(limits.maxBodySize);
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.method == "HEAD") {
            // The library would advertise "bytes"; ranges are ignored.
            response.set_header("Accept-Ranges", "none");
        }
        return HandlerResponse::Unhandled;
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
    const int listener = svr_sock_;
    const std::size_t cap = connectionCap();
    // Listening again only changes the backlog (the kernel caps it at net.core.somaxconn); should
    // it fail, the library's 5 stays. Past the backlog a burst of connections would see its
    // handshakes dropped and retried a second or more later.
    ::listen(listener, static_cast<int>(std::min<std::size_t>(cap, std::numeric_limits<int>::max())));
    m_shares.open(cap, std::min(m_limits.addressConnections, std::max<std::size_t>(cap / 4, 1)));
    bool served = true;
    try {
        ConnectionLoop loop(*this, listener, cap);
        loop.run();
    } catch (const std::exception& error) {
        // Only the loop's own set-up or its epoll can fail; the server then stops serving.
        LOG_ERROR << "Http server failed: " << error.what();
        served = false;
    }
    svr_sock_ = INVALID_SOCKET;
    ::close(listener);
    return served;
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

GuardedServer::Verdict GuardedServer::check(Connection& connection)
{
    const RequestHead& head = connection.head;
    const std::uint64_t length = head.contentLength;
    if (length > m_limits.maxBodySize) {
        return {413, "Payload Too Large", "Body too large"};
    }
    if (!readsBody(head.method)) {
        return length > 0 ? Verdict{400, "Bad Request", "This method takes no body"} : Verdict{};
    }
    if (!routed(m_routed, head)) {
        return {404, "Not Found", "No route takes this method on this path"};
    }
    if (encoded(head)) {
        return {415, "Unsupported Media Type", "Content-Encoding is not accepted"};
    }
    if (length <= m_limits.smallBodySize) {
        return {};
    }
    // Within maxBodySize, so the product cannot overflow.
    const std::uint64_t cost = length * m_limits.bodyCostPerByte;
    Connection::Exchange& exchange = connection.exchange;
    const AddressShares::Taken taken =
        m_shares.take(AddressShares::Budget::LargeBody, exchange.address, cost, exchange.bodyShare);
    if (taken != AddressShares::Taken::Yes) {
        return {503, "Service Unavailable", AddressShares::refusal(AddressShares::Budget::LargeBody, taken)};
    }
    exchange.bodyShare = cost;
    return {};
}

void GuardedServer::handle(Connection& connection)
{
    ExchangeStream stream(connection);
    t_exchange = &connection.exchange;
    const RequestHead& head = connection.head;
    const bool keepAlive = connection.keepAlive;
    bool closing = false;
    try {
        process_request(stream, !keepAlive, closing, [&head, keepAlive](httplib::Request& request) {
            for (const auto& [name, value] : head.fields) {
                if (!keptFromLibrary(name)) {
                    request.headers.emplace(name, value);
                }
            }
            request.headers.emplace("Content-Length", std::to_string(head.contentLength));
            if (!keepAlive) {
                request.headers.emplace("Connection", "close");
            }
            // The library appends the body 4 KiB at a time; a part of several MiB would otherwise
            // be copied again at every growth. The length is within maxBodySize.
            request.body.reserve(static_cast<std::size_t>(head.contentLength));
        });
    } catch (const std::exception& error) {
        LOG_ERROR << "Http request failed: " << error.what();
        connection.keepAlive = false;
    }
    t_exchange = nullptr;
    stream.flush();
}

void GuardedServer::serveOnWorker(Connection& connection)
{
    do {
        handle(connection);
    } while (takeNextRequest(connection));
    closeIfDone(connection);
}

bool GuardedServer::takeNextRequest(Connection& connection)
{
    if (!connection.keepAlive || connection.requestsLeft <= 1 || connection.outputSent < connection.output.size()
        || m_stopping) {
        return false;
    }
    if (connection.input.empty() && !receiveSoon(connection)) {
        return false;
    }
    HeadParser& parser = connection.parser;
    parser.reset();
    if (parser.parse(connection.input) != HeadParser::Result::Complete
        || connection.input.size() - parser.headLength() < parser.head().contentLength) {
        // Anything but a whole request is the loop's, from what arrived.
        return false;
    }
    release(connection);
    connection.head = parser.head();
    if (check(connection).status != 0) {
        // The loop reads the head again and answers the refusal.
        return false;
    }
    // The last exchange ends here as the loop would end it.
    --connection.requestsLeft;
    RequestHead& head = connection.head;
    connection.keepAlive = head.keepAlive && connection.requestsLeft > 1;
    connection.bodyLength = head.contentLength;
    connection.bodyReceived = head.contentLength;
    const std::size_t headLength = parser.headLength();
    const auto bodyLength = static_cast<std::size_t>(head.contentLength);
    connection.body.reset();
    if (bodyLength > 0) {
        connection.body.reset(new char[bodyLength]);
        std::copy_n(connection.input.data() + headLength, bodyLength, connection.body.get());
    }
    connection.input.erase(0, headLength + bodyLength);
    if (connection.input.empty()) {
        // An idle kept connection holds no buffer.
        std::string().swap(connection.input);
    }
    connection.exchange.arrival = std::chrono::steady_clock::now();
    return true;
}

bool GuardedServer::receiveSoon(Connection& connection)
{
    pollfd watched{connection.socket, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(nextRequestWait.count())) <= 0) {
        return false;
    }
    char block[16 * 1024];
    const ssize_t count = ::recv(connection.socket, block, sizeof(block), MSG_DONTWAIT);
    if (count <= 0) {
        // The loop sees the end, or the failure, on its own read.
        return false;
    }
    connection.input.append(block, static_cast<std::size_t>(count));
    return true;
}

void GuardedServer::closeIfDone(Connection& connection)
{
    char next = 0;
    if (connection.keepAlive || connection.outputSent < connection.output.size() || !connection.input.empty()
        || ::recv(connection.socket, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        return;
    }
    // The exchange is over: its client may connect again before the loop takes the connection
    // back, and must find its share free. The kernel sends what the reply left, then the end;
    // nothing unread is left to turn the close into a reset.
    release(connection);
    m_shares.leave(connection.exchange.address);
    ::close(connection.socket);
    connection.socket = -1;
}

void GuardedServer::release(Connection& connection)
{
    Connection::Exchange& exchange = connection.exchange;
    m_shares.giveBack(AddressShares::Budget::LargeBody, exchange.address, exchange.bodyShare);
    m_shares.giveBack(AddressShares::Budget::Reply, exchange.address, exchange.replyShare);
    exchange.bodyShare = 0;
    exchange.replyShare = 0;
}

AddressShares::Taken GuardedServer::raiseBodyShare(std::uint64_t cost)
{
    Connection::Exchange* exchange = t_exchange;
    if (exchange == nullptr || cost <= exchange->bodyShare) {
        return AddressShares::Taken::Yes;
    }
    const AddressShares::Taken taken = exchange->server->m_shares.take(
        AddressShares::Budget::LargeBody, exchange->address, cost - exchange->bodyShare, exchange->bodyShare);
    if (taken == AddressShares::Taken::Yes) {
        exchange->bodyShare = cost;
    }
    return taken;
}

AddressShares::Taken GuardedServer::reserveReply(std::uint64_t bytes)
{
    Connection::Exchange* exchange = t_exchange;
    if (exchange == nullptr) {
        return AddressShares::Taken::Yes;
    }
    const AddressShares::Taken taken =
        exchange->server->m_shares.take(AddressShares::Budget::Reply, exchange->address, bytes, exchange->replyShare);
    if (taken == AddressShares::Taken::Yes) {
        exchange->replyShare += bytes;
    }
    return taken;
}

std::optional<std::chrono::steady_clock::time_point> GuardedServer::requestArrival()
{
    const Connection::Exchange* exchange = t_exchange;
    if (exchange == nullptr) {
        return std::nullopt;
    }
    return exchange->arrival;
}

std::chrono::milliseconds GuardedServer::writeLimit() const
{
    return milliseconds(write_timeout_sec_, write_timeout_usec_);
}

} // namespace http
