#include "ConnectionLoop.h"

#include "Connection.h"
#include "GuardedServer.h"
#include "log/Log2.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

namespace http {

namespace {

/// What one read of a head takes at most; a head is at most HeadParser::maxHeadLength.
constexpr std::size_t scratchSize = 64 * 1024;
/// A body takes at most this per turn of the loop, so that one fast upload does not hold up
/// the other connections.
constexpr std::size_t bodyTurn = 1024 * 1024;
constexpr int maxEvents = 256;
/// Bytes of a refused connection's request read (and dropped) before it is closed, so that the
/// close does not reset the connection and destroy the reply: what one request head can hold.
constexpr std::size_t refusalDrain = 64 * 1024;
/// How long the listener rests when the process has no descriptor for a new connection.
constexpr std::chrono::milliseconds listenerRest(100);

constexpr char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char arrivalsFull[] = "Too many requests arriving at once; try again later";

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

/// Reads what has arrived already, up to limit bytes, without waiting.
void drainArrived(int socket, std::size_t limit)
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

std::string finalReply(int status, const char* statusText, const std::string& text)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + statusText
           + "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size())
           + "\r\n\r\n" + text;
}

/// Answers 503 with the text and ends the connection, without waiting on the peer: what it sent
/// already is read and dropped, so that the close does not reset the connection.
void refuseAtOnce(int socket, const char* text)
{
    drainArrived(socket, refusalDrain);
    const std::string reply = finalReply(503, "Service Unavailable", text);
    ::send(socket, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
    drainArrived(socket, refusalDrain);
    ::close(socket);
}

/// The bytes a reader at the minimum rate has taken by then, since the start.
std::chrono::steady_clock::time_point behindRate(std::chrono::steady_clock::time_point start,
                                                 std::chrono::milliseconds grace, std::uint64_t done,
                                                 std::uint64_t bytesPerSecond)
{
    // At most tens of MiB, so the product stays far from overflowing.
    const std::chrono::milliseconds covered(static_cast<std::chrono::milliseconds::rep>(done * 1000 / bytesPerSecond));
    return start + std::max(grace, covered);
}

} // namespace

ConnectionLoop::ConnectionLoop(GuardedServer& server, int listener, std::size_t cap)
    : m_server(server)
    , m_listener(listener)
    , m_cap(cap)
    , m_requestsPerConnection(std::max<std::size_t>(server.keep_alive_max_count_, 1))
    , m_keepAlive(server.keep_alive_timeout_sec_)
    , m_writeLimit(server.writeLimit())
    , m_scratch(scratchSize)
    , m_pool(server.m_limits.workers, cap)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) {
        const int error = errno;
        ::close(m_epoll);
        ::close(m_wake);
        throw std::system_error(error, std::generic_category(), "epoll");
    }
    m_connections.reserve(cap);
    m_handed.reserve(cap);
    m_taking.reserve(cap);
    const auto watch = [epoll = m_epoll](int descriptor, const void* tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = const_cast<void*>(tag);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event);
    };
    watch(m_listener, &m_listener);
    watch(m_wake, &m_wake);
    watch(m_server.m_stopDescriptor, &m_server.m_stopDescriptor);
    ::fcntl(m_listener, F_SETFL, ::fcntl(m_listener, F_GETFL) | O_NONBLOCK);
}

ConnectionLoop::~ConnectionLoop()
{
    m_pool.stop();
    // Connections that are with a worker come back through handBack(); the workers end first.
    while (!m_connections.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        takeHandedBack();
        for (std::size_t i = m_connections.size(); i-- > 0;) {
            if (m_connections[i]->phase != Connection::Phase::Handling) {
                close(*m_connections[i]);
            }
        }
    }
    ::close(m_wake);
    ::close(m_epoll);
}

void ConnectionLoop::run()
{
    epoll_event events[maxEvents];
    bool stopSeen = false;
    while (!(m_stopping && m_connections.empty())) {
        bool acceptSeen = false;
        const auto now = Clock::now();
        const bool timed = !m_connections.empty() || m_listenerPaused;
        const int timeout =
            timed ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                std::chrono::duration_cast<std::chrono::milliseconds>(m_nextCheck - now).count() + 1, 0))
                  : -1;
        const int ready = ::epoll_wait(m_epoll, events, maxEvents, timeout);
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int i = 0; i < ready; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &m_listener) {
                // After the batch: the ends of connections that it holds come first.
                acceptSeen = true;
            } else if (tag == &m_wake) {
                takeHandedBack();
            } else if (tag == &m_server.m_stopDescriptor) {
                // After the batch: it closes connections whose events may still be in it.
                stopSeen = true;
            } else {
                onEvent(*static_cast<Connection*>(tag));
            }
        }
        if (stopSeen) {
            beginStop();
        } else if (acceptSeen) {
            accept();
        }
        const auto after = Clock::now();
        if (after >= m_nextCheck) {
            checkDeadlines(after);
            m_nextCheck = after + checkInterval;
        }
    }
}

void ConnectionLoop::accept()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        const int socket =
            ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            add(socket, peer);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The listener would stay readable and the loop spin: it rests a moment instead.
            pauseListener(Clock::now());
        }
        return;
    }
}

void ConnectionLoop::pauseListener(Clock::time_point now)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listener, nullptr);
    m_listenerPaused = true;
    m_listenerResumes = now + listenerRest;
}

void ConnectionLoop::add(int socket, const sockaddr_storage& peer)
{
    char first = 0;
    if (::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        // Closed by its peer already (a probe of the port): it holds no place.
        ::close(socket);
        return;
    }
    if (m_connections.size() >= m_cap) {
        refuseAtOnce(socket, "Too many connections; try again later");
        return;
    }
    const AddressShares::Address address = AddressShares::fromSocketAddress(peer);
    AddressShares::Refusal refusal;
    if (!m_server.m_shares.enter(address, refusal)) {
        if (refusal.report) {
            LOG_WARNING << "Http connections from " << AddressShares::text(address)
                        << " beyond its share refused with 503: " << refusal.refused << " since the last report";
        }
        refuseAtOnce(socket, "Too many connections from this address; try again later");
        return;
    }
    // Without it a reply's last segment waits on Nagle's algorithm.
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto* connection = new Connection(socket, address, m_server);
    connection->requestsLeft = m_requestsPerConnection;
    connection->phaseStart = Clock::now();
    connection->index = m_connections.size();
    m_connections.push_back(connection);
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.ptr = connection;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event);
    // A client mostly sends its request with the connection: read it now, without a turn of the
    // loop; receiveHead() arms the socket when nothing has arrived yet.
    receiveHead(*connection);
}

void ConnectionLoop::arm(Connection& connection, std::uint32_t events)
{
    epoll_event event{};
    event.events = events | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = &connection;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.socket, &event);
}

void ConnectionLoop::onEvent(Connection& connection)
{
    switch (connection.phase) {
    case Connection::Phase::Idle:
    case Connection::Phase::Head:
        receiveHead(connection);
        break;
    case Connection::Phase::Body:
        receiveBody(connection);
        break;
    case Connection::Phase::Writing:
        writeOutput(connection);
        break;
    case Connection::Phase::Lingering:
        drain(connection);
        break;
    case Connection::Phase::Handling:
        break;
    }
}

void ConnectionLoop::receiveHead(Connection& connection)
{
    for (;;) {
        // A head is never held beyond its maximum: the parser refuses it by then.
        const std::size_t room =
            HeadParser::maxHeadLength + 1 - std::min(connection.input.size(), HeadParser::maxHeadLength);
        const ssize_t count = ::recv(connection.socket, m_scratch.data(), std::min(room, m_scratch.size()), 0);
        if (count > 0) {
            if (connection.phase == Connection::Phase::Idle) {
                connection.phase = Connection::Phase::Head;
                connection.phaseStart = Clock::now();
            }
            if (!holdArriving(connection, connection.input.size() + static_cast<std::size_t>(count))) {
                refuse(connection, 503, "Service Unavailable", arrivalsFull, Report::Quiet);
                return;
            }
            connection.input.append(m_scratch.data(), static_cast<std::size_t>(count));
            if (!takeParsed(connection)) {
                return;
            }
            continue;
        }
        // The peer closed or the connection failed: nothing is owed to it.
        if (!retry(connection, count, EPOLLIN)) {
            return;
        }
    }
}

bool ConnectionLoop::takeParsed(Connection& connection)
{
    switch (connection.parser.parse(connection.input)) {
    case HeadParser::Result::Incomplete:
        return true;
    case HeadParser::Result::Complete:
        takeHead(connection);
        return false;
    case HeadParser::Result::Refused: {
        const HeadParser::Refusal& refusal = connection.parser.refusal();
        refuse(connection, refusal.status, refusal.statusText, refusal.reason, Report::Logged);
        return false;
    }
    }
    return false;
}

bool ConnectionLoop::retry(Connection& connection, ssize_t count, std::uint32_t events)
{
    if (count < 0 && errno == EINTR) {
        return true;
    }
    if (count < 0 && wouldBlock(errno)) {
        arm(connection, events);
    } else {
        close(connection);
    }
    return false;
}

void ConnectionLoop::takeHead(Connection& connection)
{
    HeadParser& parser = connection.parser;
    connection.head = parser.head();
    const std::size_t headLength = parser.headLength();
    const GuardedServer::Verdict verdict = m_server.check(connection);
    if (verdict.status != 0) {
        refuse(connection, verdict.status, verdict.statusText, verdict.reason, Report::Quiet);
        return;
    }
    connection.keepAlive = connection.head.keepAlive && connection.requestsLeft > 1 && !m_stopping;
    const std::uint64_t length = connection.head.contentLength;
    // A large body's share was taken by check(); a small one's buffer is counted here.
    releaseArriving(connection);
    if (length <= m_server.m_limits.smallBodySize && !holdArriving(connection, static_cast<std::size_t>(length))) {
        refuse(connection, 503, "Service Unavailable", arrivalsFull, Report::Quiet);
        return;
    }
    connection.bodyLength = length;
    connection.bodyReceived = 0;
    std::string_view after(connection.input);
    after.remove_prefix(headLength);
    if (length > 0) {
        // Within maxBodySize, and its share of the budget is taken.
        connection.body.reset(new char[static_cast<std::size_t>(length)]);
        const std::size_t arrived = static_cast<std::size_t>(std::min<std::uint64_t>(after.size(), length));
        std::copy_n(after.data(), arrived, connection.body.get());
        connection.bodyReceived = arrived;
        after.remove_prefix(arrived);
    }
    // What follows is the next request, pipelined.
    connection.input = std::string(after);
    if (connection.bodyReceived == length) {
        dispatch(connection);
        return;
    }
    connection.phase = Connection::Phase::Body;
    connection.phaseStart = Clock::now();
    if (connection.head.expectsContinue && connection.head.version == "HTTP/1.1") {
        // Tiny, and the first bytes this request's peer reads: the socket takes it whole.
        ::send(connection.socket, continueLine, sizeof(continueLine) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    receiveBody(connection);
}

void ConnectionLoop::receiveBody(Connection& connection)
{
    std::size_t turn = 0;
    while (connection.bodyReceived < connection.bodyLength && turn < bodyTurn) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(connection.bodyLength - connection.bodyReceived, bodyTurn - turn));
        const ssize_t count = ::recv(connection.socket, connection.body.get() + connection.bodyReceived, want, 0);
        if (count > 0) {
            connection.bodyReceived += static_cast<std::uint64_t>(count);
            turn += static_cast<std::size_t>(count);
            continue;
        }
        if (!retry(connection, count, EPOLLIN)) {
            return;
        }
    }
    if (connection.bodyReceived < connection.bodyLength) {
        arm(connection, EPOLLIN);
        return;
    }
    dispatch(connection);
}

void ConnectionLoop::dispatch(Connection& connection)
{
    // Whole now: what it holds is a worker's to hold, and the workers are bounded.
    releaseArriving(connection);
    connection.phase = Connection::Phase::Handling;
    connection.exchange.arrival = Clock::now();
    Connection* handed = &connection;
    const bool queued = m_pool.enqueue([loop = this, handed](bool run) {
        if (run) {
            loop->m_server.serveOnWorker(*handed);
        } else {
            handed->output = finalReply(503, "Service Unavailable", "The server is stopping");
            handed->outputSent = 0;
            handed->keepAlive = false;
        }
        loop->handBack(handed);
    });
    if (!queued) {
        // The pool holds as many jobs as the loop holds connections: only at stop.
        connection.phase = Connection::Phase::Head;
        refuse(connection, 503, "Service Unavailable", "The server is stopping", Report::Quiet);
    }
}

void ConnectionLoop::handBack(Connection* connection)
{
    {
        std::lock_guard<std::mutex> lock(m_handedMutex);
        m_handed.push_back(connection);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof(one));
}

void ConnectionLoop::takeHandedBack()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof(count));
    {
        std::lock_guard<std::mutex> lock(m_handedMutex);
        m_taking.swap(m_handed);
    }
    for (Connection* connection : m_taking) {
        afterHandling(*connection);
    }
    m_taking.clear();
}

void ConnectionLoop::afterHandling(Connection& connection)
{
    if (connection.socket < 0) {
        // Closed by its worker once its last reply had gone out.
        close(connection);
        return;
    }
    connection.answered = true;
    connection.body.reset();
    if (!connection.keepAlive) {
        connection.closeAfterWrite = true;
    }
    connection.phase = Connection::Phase::Writing;
    connection.replyStart = Clock::now();
    connection.lastProgress = connection.replyStart;
    noteDelivery(connection, connection.replyStart);
    writeOutput(connection);
}

void ConnectionLoop::writeOutput(Connection& connection)
{
    while (connection.outputSent < connection.output.size()) {
        const ssize_t count = ::send(connection.socket, connection.output.data() + connection.outputSent,
                                     connection.output.size() - connection.outputSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            connection.outputSent += static_cast<std::size_t>(count);
            connection.replySent += static_cast<std::uint64_t>(count);
            continue;
        }
        if (!retry(connection, count, EPOLLOUT)) {
            return;
        }
    }
    connection.output.clear();
    connection.output.shrink_to_fit();
    connection.outputSent = 0;
    afterReply(connection);
}

void ConnectionLoop::afterReply(Connection& connection)
{
    m_server.release(connection);
    if (connection.closeAfterWrite || m_stopping) {
        // A refused request may have bytes still coming, and so may a pipelined one: closing with
        // them unread would reset the connection, and could destroy the reply. After a whole
        // exchange the kernel sends what the reply left in the socket, then the end.
        if (connection.lingers || !connection.input.empty()) {
            linger(connection);
        } else {
            close(connection);
        }
        return;
    }
    --connection.requestsLeft;
    nextRequest(connection);
}

void ConnectionLoop::nextRequest(Connection& connection)
{
    connection.phase = Connection::Phase::Idle;
    connection.phaseStart = Clock::now();
    connection.parser.reset();
    connection.head = RequestHead();
    if (connection.input.empty()) {
        arm(connection, EPOLLIN);
        return;
    }
    connection.phase = Connection::Phase::Head;
    if (takeParsed(connection)) {
        receiveHead(connection);
    }
}

void ConnectionLoop::refuse(Connection& connection, int status, const char* statusText, const char* reason,
                            Report report)
{
    if (report == Report::Logged && !m_stopping) {
        const AddressShares::Refusal counted = m_server.m_shares.noteRefusal(connection.exchange.address);
        if (counted.report) {
            LOG_WARNING << "Http request from " << AddressShares::text(connection.exchange.address) << " refused ("
                        << status << " " << reason << "); connection closed"
                        << (counted.refused > 1
                                ? "; " + std::to_string(counted.refused) + " refused since the last report"
                                : std::string());
        }
    }
    m_server.release(connection);
    releaseArriving(connection);
    connection.input.clear();
    connection.body.reset();
    connection.output = finalReply(status, statusText, reason);
    connection.outputSent = 0;
    connection.replySent = 0;
    connection.replyDelivered = 0;
    connection.replyLength = connection.output.size();
    connection.closeAfterWrite = true;
    connection.lingers = true;
    connection.answered = true;
    connection.phase = Connection::Phase::Writing;
    connection.replyStart = Clock::now();
    connection.lastProgress = connection.replyStart;
    writeOutput(connection);
}

void ConnectionLoop::linger(Connection& connection)
{
    // The peer sees the end of the reply at once; closing with its bytes unread would reset the
    // connection and could destroy the reply before it is read.
    ::shutdown(connection.socket, SHUT_WR);
    connection.phase = Connection::Phase::Lingering;
    connection.phaseStart = Clock::now();
    connection.input.clear();
    connection.input.shrink_to_fit();
    if (m_stopping) {
        drainArrived(connection.socket, refusalDrain);
        close(connection);
        return;
    }
    drain(connection);
}

void ConnectionLoop::drain(Connection& connection)
{
    for (;;) {
        const ssize_t count = ::recv(connection.socket, m_scratch.data(), m_scratch.size(), 0);
        if (count <= 0 && !retry(connection, count, EPOLLIN)) {
            return;
        }
    }
}

void ConnectionLoop::noteDelivery(Connection& connection, Clock::time_point now)
{
    // What the reader took is what left the socket's queue: a send only fills the queue, and a
    // reader on a slow link opens its window a segment at a time.
    int queued = 0;
    if (::ioctl(connection.socket, SIOCOUTQ, &queued) != 0 || queued < 0) {
        queued = 0;
    }
    const std::uint64_t delivered = connection.replySent - std::min<std::uint64_t>(connection.replySent, queued);
    if (delivered > connection.replyDelivered) {
        connection.replyDelivered = delivered;
        connection.lastProgress = now;
    }
}

bool ConnectionLoop::replyDelivered(Connection& connection, Clock::time_point now)
{
    if (connection.replyDelivered == connection.replySent) {
        return true;
    }
    noteDelivery(connection, now);
    if (connection.replyDelivered == connection.replySent) {
        return true;
    }
    if (now - connection.lastProgress >= m_writeLimit) {
        cut(connection, "took nothing for the write limit");
    } else {
        // Neither idle nor done lingering while the reply is still on its way.
        connection.phaseStart = now;
    }
    return false;
}

void ConnectionLoop::cut(Connection& connection, const char* reason)
{
    LOG_WARNING << "Http reply cut: the reader at " << AddressShares::text(connection.exchange.address) << " " << reason
                << "; " << connection.replyDelivered << " of " << connection.replyLength
                << " bytes sent; connection closed";
    close(connection);
}

bool ConnectionLoop::holdArriving(Connection& connection, std::size_t bytes)
{
    const std::size_t counted = bytes > freeArrival ? bytes : 0;
    const std::size_t others = m_arriving - connection.arriving;
    if (counted > arrivalBudget - std::min(others, arrivalBudget)) {
        return false;
    }
    m_arriving = others + counted;
    connection.arriving = counted;
    return true;
}

void ConnectionLoop::releaseArriving(Connection& connection)
{
    m_arriving -= connection.arriving;
    connection.arriving = 0;
}

void ConnectionLoop::close(Connection& connection)
{
    releaseArriving(connection);
    if (connection.socket >= 0) {
        m_server.release(connection);
        m_server.m_shares.leave(connection.exchange.address);
        // Closing the descriptor also takes it out of the epoll set.
        ::close(connection.socket);
    }
    Connection* last = m_connections.back();
    m_connections[connection.index] = last;
    last->index = connection.index;
    m_connections.pop_back();
    delete &connection;
}

void ConnectionLoop::checkDeadlines(Clock::time_point now)
{
    if (m_listenerPaused && now >= m_listenerResumes && !m_stopping) {
        m_listenerPaused = false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = const_cast<int*>(&m_listener);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event);
    }
    // Backwards: a connection closed here is replaced by the last one, which was checked.
    for (std::size_t i = m_connections.size(); i-- > 0;) {
        checkDeadline(*m_connections[i], now);
    }
}

void ConnectionLoop::checkDeadline(Connection& connection, Clock::time_point now)
{
    const GuardedServer::Limits& limits = m_server.m_limits;
    switch (connection.phase) {
    case Connection::Phase::Idle:
        if (replyDelivered(connection, now) && now - connection.phaseStart >= m_keepAlive) {
            close(connection);
        }
        return;
    case Connection::Phase::Head:
        if (now - connection.phaseStart >= m_server.m_headTimeLimit) {
            refuse(connection, 408, "Request Timeout", "The request head arrived too slowly", Report::Logged);
        }
        return;
    case Connection::Phase::Body:
        if (now >= behindRate(connection.phaseStart, limits.bodyGrace, connection.bodyReceived, limits.minBodyRate)) {
            refuse(connection, 408, "Request Timeout", "The request body arrived too slowly", Report::Logged);
        }
        return;
    case Connection::Phase::Writing:
        noteDelivery(connection, now);
        if (now - connection.lastProgress >= m_writeLimit) {
            cut(connection, "took nothing for the write limit");
        } else if (now >= behindRate(connection.replyStart, limits.replyGrace, connection.replyDelivered,
                                     limits.minReplyRate)) {
            cut(connection, "fell below the minimum reply rate");
        } else if (m_stopping
                   && now - m_stopTime >= std::min<std::chrono::milliseconds>(m_writeLimit, stopWriteLimit)) {
            cut(connection, "was still reading when the server stopped");
        }
        return;
    case Connection::Phase::Lingering:
        if (replyDelivered(connection, now) && now - connection.phaseStart >= lingerLimit) {
            close(connection);
        }
        return;
    case Connection::Phase::Handling:
        return;
    }
}

void ConnectionLoop::beginStop()
{
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_stopTime = Clock::now();
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_server.m_stopDescriptor, nullptr);
    if (!m_listenerPaused) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listener, nullptr);
    }
    // Requests still waiting for a worker come back with 503 (handBack), here.
    m_pool.stop();
    for (std::size_t i = m_connections.size(); i-- > 0;) {
        Connection& connection = *m_connections[i];
        switch (connection.phase) {
        case Connection::Phase::Idle:
            if (connection.answered) {
                close(connection);
            } else {
                refuse(connection, 503, "Service Unavailable", "The server is stopping", Report::Quiet);
            }
            break;
        case Connection::Phase::Head:
        case Connection::Phase::Body:
            refuse(connection, 503, "Service Unavailable", "The server is stopping", Report::Quiet);
            break;
        case Connection::Phase::Lingering:
            drainArrived(connection.socket, refusalDrain);
            close(connection);
            break;
        case Connection::Phase::Writing:
        case Connection::Phase::Handling:
            break;
        }
    }
}

} // namespace http
