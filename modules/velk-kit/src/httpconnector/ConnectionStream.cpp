/*
 * Adapts one accepted socket to the library's stream interface for a worker thread. Reads go
 * through a read-ahead buffer that keeps bytes for the next request, and every wait polls the
 * socket together with a stop descriptor. expectBody() and setReadDeadline() bound how long
 * receive() may wait, through waitLimit(), so a slow body or a passed deadline fails a read with
 * its cause in readFailure(). Writes send without blocking and, when the socket is full, wait in
 * waitWritable() until replyDeadline(), which weighs the write limit, the reply rate and a stop;
 * past it the reply is cut and later reads and writes fail. A read marks the next write as the
 * start of a new reply.
 */
#include "ConnectionStream.h"

#include "log/Log2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

/// Fills the library's headers; a smaller buffer only means more system calls.
constexpr std::size_t readAhead = 16 * 1024;

using NameGetter = int (*)(int, sockaddr*, socklen_t*);

// Writes the address that getName reports as text, and its port in host order. When the call
// fails, both outputs are left as they were; for a family other than IPv4 or IPv6, ip becomes
// empty and port is left unchanged.
void endpoint(socket_t socket, NameGetter getName, std::string& ip, int& port)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getName(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text));
        port = ntohs(ipv4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof(text));
        port = ntohs(ipv6->sin6_port);
    }
    ip = text;
}

// EAGAIN and EWOULDBLOCK may be distinct values, so both are checked.
bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

// The 16 KiB read-ahead buffer is allocated once here and reused by every read of the connection.
ConnectionStream::ConnectionStream(socket_t socket, int stopDescriptor, Duration readLimit, Duration writeLimit)
    : m_socket(socket)
    , m_stopDescriptor(stopDescriptor)
    , m_readLimit(readLimit)
    , m_writeLimit(writeLimit)
    , m_buffer(readAhead)
{
}

bool ConnectionStream::waitForRequest(Duration limit)
{
    // Bytes already in the read-ahead buffer count as an arrived request without any wait.
    // Otherwise it polls for input, and poll also reports the peer's close as readable.
    return m_begin < m_end || waitFor(POLLIN, limit) == Wait::Ready;
}

void ConnectionStream::discardInput(Duration limit)
{
    // One deadline covers the whole drain: each pass waits only for what is left of it, and the
    // drain stops at the first time-out, stop, end of stream or error.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || waitFor(POLLIN, left) != Wait::Ready
            || ::recv(m_socket, m_buffer.data(), m_buffer.size(), 0) <= 0) {
            return;
        }
    }
}

void ConnectionStream::expectBody(std::uint64_t length, Duration grace, std::uint64_t minBytesPerSecond)
{
    // Resets the body's count and starts its clock now. A rate of 0 is raised to 1, so
    // bodyDeadline() never divides by zero.
    m_bodyLeft = length;
    m_bodyRead = 0;
    m_bodyStart = std::chrono::steady_clock::now();
    m_bodyGrace = grace;
    m_minBodyRate = std::max<std::uint64_t>(minBytesPerSecond, 1);
}

bool ConnectionStream::bodyUnread() const
{
    return m_bodyLeft > 0;
}

void ConnectionStream::setReadDeadline(std::chrono::steady_clock::time_point deadline)
{
    m_readDeadline = deadline;
}

ConnectionStream::ReadFailure ConnectionStream::readFailure() const
{
    return m_readFailure;
}

std::chrono::steady_clock::time_point ConnectionStream::bodyDeadline() const
{
    // The bytes read so far cover bodyRead / rate seconds since the start; at most 16 MiB are
    // read, so the product stays far from overflowing.
    const Duration covered(static_cast<Duration::rep>(m_bodyRead * 1000 / m_minBodyRate));
    // For example, 5000 bytes read at a minimum of 1000 bytes per second cover 5000 ms, so with a
    // 2 s grace the deadline is 5 s after the start; with only 1000 bytes read, the 2 s grace sets
    // it instead.
    return m_bodyStart + std::max(m_bodyGrace, covered);
}

// Polls the socket and the stop descriptor until limit passes, restarting after a signal with only
// the time that is left. A failure of poll, or any event on the stop descriptor, counts as
// Stopped, and Stopped takes precedence over a ready socket.
ConnectionStream::Wait ConnectionStream::waitFor(short events, Duration limit) const
{
    pollfd watched[] = {{m_socket, events, 0}, {m_stopDescriptor, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        // A time left that has gone negative becomes 0, so poll only checks and returns at once.
        const int ready = ::poll(watched, 2, static_cast<int>(std::max<Duration::rep>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || watched[1].revents != 0) {
            return Wait::Stopped;
        }
        // Ready means the socket reported some event, which can be an error or a hang-up as well
        // as the one requested.
        return ready == 0 ? Wait::TimedOut : Wait::Ready;
    }
}

bool ConnectionStream::is_readable() const
{
    // Buffered bytes need no wait. Otherwise it waits up to the read limit, without the body rate
    // or the read deadline that receive() applies.
    return m_begin < m_end || waitFor(POLLIN, m_readLimit) == Wait::Ready;
}

bool ConnectionStream::is_writable() const
{
    // Polls only the socket, not the stop descriptor, for up to the write limit; it returns true
    // only when POLLOUT itself is reported.
    pollfd watched{m_socket, POLLOUT, 0};
    return ::poll(&watched, 1, static_cast<int>(m_writeLimit.count())) > 0 && (watched.revents & POLLOUT) != 0;
}

ConnectionStream::Duration ConnectionStream::waitLimit()
{
    // The nearer of two deadlines caps the read limit: the read deadline, and, while body bytes
    // remain, the body's rate deadline. For example, a read limit of 5000 ms and a body deadline
    // 1200 ms away give 1200 ms. A deadline that has already passed gives 0 or less and records
    // TimedOut.
    const auto deadline = m_bodyLeft > 0 ? std::min(m_readDeadline, bodyDeadline()) : m_readDeadline;
    Duration limit = m_readLimit;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        limit = std::min(limit, std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
    }
    if (limit.count() <= 0) {
        m_readFailure = ReadFailure::TimedOut;
    }
    return limit;
}

// The limit is checked before each recv, so a passed deadline fails the read even when bytes are
// already waiting.
ssize_t ConnectionStream::receive(char* data, size_t size)
{
    for (;;) {
        const Duration limit = waitLimit();
        if (limit.count() <= 0) {
            return -1;
        }
        // A count of 0 is the peer's end of the connection and is returned as is.
        const ssize_t count = ::recv(m_socket, data, size, MSG_DONTWAIT);
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!wouldBlock(errno)) {
            m_readFailure = ReadFailure::Broken;
            return -1;
        }
        // When the socket reports an error event, the wait returns Ready; the next recv then fails
        // and the failure is recorded as Broken.
        const Wait waited = waitFor(POLLIN, limit);
        if (waited == Wait::Stopped) {
            m_readFailure = ReadFailure::Stopped;
            return -1;
        }
        // A wait cut short by a deadline is caught at the top of the loop.
        if (waited == Wait::TimedOut && limit == m_readLimit) {
            m_readFailure = ReadFailure::TimedOut;
            return -1;
        }
    }
}

ssize_t ConnectionStream::read(char* data, size_t size)
{
    // Once a reply has been cut the connection is over, so reads fail without touching the socket.
    // Clearing m_replyStarted makes the next write start a new reply.
    if (m_replyCut) {
        return -1;
    }
    m_replyStarted = false;
    ssize_t count = 0;
    // When the buffer is empty and the caller's buffer is at least as large as the read-ahead,
    // bytes go straight into the caller's buffer, skipping a copy. Otherwise the read-ahead is
    // refilled when empty and served from; for example, a 100-byte read after 4000 bytes arrived
    // returns 100 and leaves 3900 for later calls.
    if (m_begin == m_end && size >= m_buffer.size()) {
        count = receive(data, size);
    } else {
        if (m_begin == m_end) {
            const ssize_t received = receive(m_buffer.data(), m_buffer.size());
            if (received <= 0) {
                return received;
            }
            m_begin = 0;
            m_end = static_cast<std::size_t>(received);
        }
        count = static_cast<ssize_t>(std::min(size, m_end - m_begin));
        std::memcpy(data, m_buffer.data() + m_begin, static_cast<std::size_t>(count));
        m_begin += static_cast<std::size_t>(count);
    }
    // Only bytes up to the announced length count toward the body. Bytes of a following request
    // read in the same call therefore never push m_bodyRead past it.
    if (count > 0 && m_bodyLeft > 0) {
        const auto taken = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), m_bodyLeft);
        m_bodyLeft -= taken;
        m_bodyRead += taken;
    }
    return count;
}

void ConnectionStream::limitReplies(Duration grace, std::uint64_t minBytesPerSecond)
{
    // A minimum rate of 0 turns off the rate check in replyDeadline().
    m_replyGrace = grace;
    m_minReplyRate = minBytesPerSecond;
}

// Takes the earliest of three deadlines: the write limit since the last progress, the rate
// deadline and the stop deadline, and names the reason for the one chosen. For example, with a 10
// s write limit, progress 2 s after the start, a 5 s grace, and 30000 bytes sent at a minimum of
// 1000 bytes per second, the rate deadline is 30 s after the start, so the write limit's 12 s
// wins.
std::chrono::steady_clock::time_point ConnectionStream::replyDeadline(const char*& reason) const
{
    auto deadline = m_lastProgress + m_writeLimit;
    reason = "took nothing for the write limit";
    if (m_minReplyRate > 0) {
        // Replies hold at most a few tens of MiB, so the product stays far from overflowing.
        const Duration covered(static_cast<Duration::rep>(m_replySent * 1000 / m_minReplyRate));
        const auto behind = m_replyStart + std::max(m_replyGrace, covered);
        if (behind < deadline) {
            deadline = behind;
            reason = "fell below the minimum reply rate";
        }
    }
    if (m_stopDeadline < deadline) {
        deadline = m_stopDeadline;
        reason = "was still reading when the server stopped";
    }
    return deadline;
}

void ConnectionStream::waitWritable(Duration limit)
{
    const bool stopped = m_stopDeadline != std::chrono::steady_clock::time_point::max();
    pollfd watched[] = {{m_socket, POLLOUT, 0}, {m_stopDescriptor, POLLIN, 0}};
    // Once stopped, the stop descriptor stays readable: only the socket is watched then.
    const int ready = ::poll(watched, stopped ? 1 : 2, static_cast<int>(std::max<Duration::rep>(limit.count(), 1)));
    // The stop deadline is set once, a write limit from the moment the stop was seen;
    // replyDeadline() then includes it.
    if (ready > 0 && !stopped && watched[1].revents != 0) {
        m_stopDeadline = std::chrono::steady_clock::now() + m_writeLimit;
    }
}

void ConnectionStream::cutReply(const char* reason)
{
    // Logs the peer's address and how far the reply got. With m_replyCut set, every later read and
    // write returns -1 at once.
    m_replyCut = true;
    std::string ip;
    int port = 0;
    get_remote_ip_and_port(ip, port);
    LOG_WARNING << "Http reply cut: the reader at " << ip << " " << reason << "; " << m_replySent << " of "
                << m_replyLength << " bytes sent; connection closed";
    // The peer sees the end at once; what it still sends is not read.
    ::shutdown(m_socket, SHUT_RDWR);
}

ssize_t ConnectionStream::write(const char* data, size_t size)
{
    if (m_replyCut) {
        return -1;
    }
    // The first write after a read starts a new reply: it resets the reply's clock, its progress
    // time and its sent count.
    if (!m_replyStarted) {
        m_replyStarted = true;
        m_replyStart = std::chrono::steady_clock::now();
        m_lastProgress = m_replyStart;
        m_replySent = 0;
    }
    // The library writes a reply's head, then its body in one call, and takes a short count for
    // the whole: by the body's write, this is the reply's length.
    m_replyLength = m_replySent + size;
    std::size_t sent = 0;
    // Each send that takes bytes moves the progress time that the write limit is counted from.
    while (sent < size) {
        const ssize_t count = ::send(m_socket, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            m_replySent += static_cast<std::uint64_t>(count);
            m_lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A send that takes nothing, or fails with anything other than would-block, returns -1
        // without cutting the reply.
        if (count == 0 || !wouldBlock(errno)) {
            return -1;
        }
        const char* reason = "";
        // When the socket is full, the nearest deadline decides: either the reply is cut now, or
        // the write waits for room until that deadline.
        const auto deadline = replyDeadline(reason);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            cutReply(reason);
            return -1;
        }
        // Rounded up, so that a wait never ends just short of the deadline.
        waitWritable(std::chrono::duration_cast<Duration>(deadline - now) + Duration(1));
    }
    // Returns only after all of size has gone out, so a successful write never reports a short
    // count.
    return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    endpoint(m_socket, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    endpoint(m_socket, ::getsockname, ip, port);
}

socket_t ConnectionStream::socket() const
{
    return m_socket;
}

} // namespace http
