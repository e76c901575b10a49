/*
 * Feeds the library a request on a worker from memory and gathers its reply without blocking.
 * read() serves the request line with an empty header block, then the body the loop already
 * received, and releases that body once it has all been read. write() appends small writes to the
 * connection's output and sends larger ones, together with what has gathered, in one sendmsg;
 * flush() sends what has gathered. Whatever the socket does not take stays in the output, with
 * outputSent marking how much of it was already sent, for the loop to write later.
 */
#include "ExchangeStream.h"

#include "Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

/// Writes up to this size gather in the output and go out together (a reply's head and a small
/// body in one segment); a larger write goes out at once.
constexpr std::size_t gatherLimit = 64 * 1024;

using NameGetter = int (*)(int, sockaddr*, socklen_t*);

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

} // namespace

// Resets the connection's reply counters, so each exchange counts its own reply from zero.
ExchangeStream::ExchangeStream(Connection& connection)
    : m_connection(connection)
    , m_head(connection.head.method + ' ' + connection.head.target + ' ' + connection.head.version + "\r\n\r\n")
{
    m_connection.replySent = 0;
    m_connection.replyDelivered = 0;
    m_connection.replyLength = 0;
}

bool ExchangeStream::is_readable() const
{
    // Always true, because everything the library reads is already in memory.
    return true;
}

bool ExchangeStream::is_writable() const
{
    return !m_broken;
}

ssize_t ExchangeStream::read(char* data, size_t size)
{
    // The head is served first, in as many pieces as the caller's buffer size needs.
    if (m_headRead < m_head.size()) {
        const std::size_t count = std::min(size, m_head.size() - m_headRead);
        std::memcpy(data, m_head.data() + m_headRead, count);
        m_headRead += count;
        return static_cast<ssize_t>(count);
    }
    Connection& connection = m_connection;
    const std::uint64_t left = connection.bodyLength - m_bodyRead;
    // Returns 0, the end of the stream, once the body has been read whole or when there is no body
    // buffer.
    if (left == 0 || !connection.body) {
        return 0;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    std::memcpy(data, connection.body.get() + m_bodyRead, count);
    m_bodyRead += count;
    if (m_bodyRead == connection.bodyLength) {
        // The library holds its own copy now; the handler runs without this one.
        connection.body.reset();
    }
    return static_cast<ssize_t>(count);
}

ssize_t ExchangeStream::write(const char* data, size_t size)
{
    if (m_broken) {
        return -1;
    }
    Connection& connection = m_connection;
    connection.replyLength += size;
    // The unsent part of the output plus this write is weighed against the gather limit. For
    // example, a 200-byte head and then a 1000-byte body both gather, making 1200 bytes. A
    // 70000-byte body instead goes out at once, behind the gathered head.
    if (connection.output.size() - connection.outputSent + size <= gatherLimit) {
        connection.output.append(data, size);
        return static_cast<ssize_t>(size);
    }
    send(data, size);
    // Even when the socket took only part, the write reports all of size, because the rest was
    // kept in the output.
    return m_broken ? -1 : static_cast<ssize_t>(size);
}

void ExchangeStream::flush()
{
    // With no extra data, only the gathered output is sent.
    send(nullptr, 0);
}

void ExchangeStream::send(const char* extra, std::size_t extraSize)
{
    Connection& connection = m_connection;
    std::size_t extraSent = 0;
    // Only what the socket takes at once; the loop writes the rest under its reply rules.
    while (!m_broken && (connection.outputSent < connection.output.size() || extraSent < extraSize)) {
        // At most two segments are sent: the unsent output first, then the new data, so the bytes
        // keep their order.
        iovec parts[2];
        int count = 0;
        if (connection.outputSent < connection.output.size()) {
            parts[count++] = {connection.output.data() + connection.outputSent,
                              connection.output.size() - connection.outputSent};
        }
        if (extraSent < extraSize) {
            parts[count++] = {const_cast<char*>(extra + extraSent), extraSize - extraSent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(connection.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Would-block only ends this attempt. Any other error marks the stream broken, and
            // later writes fail.
            m_broken = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        const auto taken = static_cast<std::size_t>(sent);
        connection.replySent += taken;
        // The bytes taken are credited to the output first, then to the extra data. For example,
        // with 300 unsent output bytes and 1000 extra bytes, a send that takes 800 completes the
        // output and sends 500 of the extra.
        const std::size_t fromOutput = std::min(taken, connection.output.size() - connection.outputSent);
        connection.outputSent += fromOutput;
        extraSent += taken - fromOutput;
        // An output that has been sent in full is emptied, so the buffer does not grow from one
        // reply to the next.
        if (connection.outputSent == connection.output.size()) {
            connection.output.clear();
            connection.outputSent = 0;
        }
    }
    // The unsent rest of the extra data joins the output for the loop to write. After a break it
    // is dropped, since nothing more can be written.
    if (!m_broken && extraSent < extraSize) {
        connection.output.append(extra + extraSent, extraSize - extraSent);
    }
}

void ExchangeStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    endpoint(m_connection.socket, ::getpeername, ip, port);
}

void ExchangeStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    endpoint(m_connection.socket, ::getsockname, ip, port);
}

socket_t ExchangeStream::socket() const
{
    return m_connection.socket;
}

} // namespace http
