#include "ConnectionStream.h"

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

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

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
    return m_begin < m_end || waitFor(POLLIN, limit) == Wait::Ready;
}

void ConnectionStream::discardInput(Duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || waitFor(POLLIN, left) != Wait::Ready
            || ::recv(m_socket, m_buffer.data(), m_buffer.size(), 0) <= 0) {
            return;
        }
    }
}

ConnectionStream::Wait ConnectionStream::waitFor(short events, Duration limit) const
{
    pollfd watched[] = {{m_socket, events, 0}, {m_stopDescriptor, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(watched, 2, static_cast<int>(std::max<Duration::rep>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || watched[1].revents != 0) {
            return Wait::Stopped;
        }
        return ready == 0 ? Wait::TimedOut : Wait::Ready;
    }
}

bool ConnectionStream::is_readable() const
{
    return m_begin < m_end || waitFor(POLLIN, m_readLimit) == Wait::Ready;
}

bool ConnectionStream::is_writable() const
{
    pollfd watched{m_socket, POLLOUT, 0};
    return ::poll(&watched, 1, static_cast<int>(m_writeLimit.count())) > 0 && (watched.revents & POLLOUT) != 0;
}

ssize_t ConnectionStream::receive(char* data, size_t size)
{
    for (;;) {
        const ssize_t count = ::recv(m_socket, data, size, MSG_DONTWAIT);
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!wouldBlock(errno) || waitFor(POLLIN, m_readLimit) != Wait::Ready) {
            return -1;
        }
    }
}

ssize_t ConnectionStream::read(char* data, size_t size)
{
    if (m_begin == m_end) {
        if (size >= m_buffer.size()) {
            return receive(data, size);
        }
        const ssize_t count = receive(m_buffer.data(), m_buffer.size());
        if (count <= 0) {
            return count;
        }
        m_begin = 0;
        m_end = static_cast<std::size_t>(count);
    }
    const std::size_t count = std::min(size, m_end - m_begin);
    std::memcpy(data, m_buffer.data() + m_begin, count);
    m_begin += count;
    return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* data, size_t size)
{
    for (;;) {
        const ssize_t count = ::send(m_socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!wouldBlock(errno) || !is_writable()) {
            return -1;
        }
    }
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
