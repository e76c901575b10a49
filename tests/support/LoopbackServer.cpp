#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

namespace testsupport {

sockaddr_in loopback(int port)
{
    // Value-initialised so that sin_zero and every other field is zero before the family, port and
    // address are set in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void bindSource(int socket, const std::string& address)
{
    if (address.empty()) {
        return;
    }
    // The port is chosen at connect, as for an unbound socket, so that many connections fit.
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof(yes));
    // With IP_BIND_ADDRESS_NO_PORT set, this bind fixes only the address; port 0 is left for
    // connect to choose.
    sockaddr_in source = loopback(0);
    // inet_pton returns 1 only for a valid dotted address; the ASSERT macros return from this void
    // helper alone, so the caller carries on with the socket unbound while the test is marked
    // failed.
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &source.sin_addr), 1) << address;
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&source), sizeof(source)), 0) << address;
}

std::string lowerCase(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative char values,
    // such as bytes above 0x7F.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Binding port 0 lets the kernel choose a port, and getsockname reads it back. The probe is closed
// before the port is returned, so another process may take it before the server binds it; the
// constructor retries for that reason. Returns 0 when the socket, bind or getsockname fails.
int freePort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                       && ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

// The deadline is checked before each attempt, so a limit of 0 returns false without trying. Every
// attempt uses a new socket, and attempts are spaced by 5 ms sleeps.
bool waitUntilAccepting(int port, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        if (connected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

LoopbackServer::LoopbackServer(const RouteSetup& addRoutes, http::AuthorizeMethod* authorizeMethod)
    : LoopbackServer(
        [authorizeMethod](const http::ConnectionSettings& settings) {
            // authorizeMethod is captured by value as a pointer; the server's third argument is
            // always null on this path.
            return std::make_unique<http::HttpServer>(settings, authorizeMethod, nullptr);
        },
        addRoutes)
{
}

LoopbackServer::LoopbackServer(const ServerFactory& makeServer, const RouteSetup& addRoutes)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        // A new server is made on each attempt because a failed one is reset at the end of the
        // iteration.
        m_server = makeServer(http::ConnectionSettings{"127.0.0.1", m_port});
        addRoutes(*m_server);
        auto failed = std::make_shared<std::promise<void>>();
        std::future<void> failure = failed->get_future();
        // Emitted on the listener thread.
        QObject::connect(
            m_server.get(), &http::HttpServer::listenFailure, m_server.get(), [failed](int) { failed->set_value(); },
            Qt::DirectConnection);
        m_server->listen();
        // Accepting alone could be some other listener on a stolen port, so the failure future is
        // also polled, with a zero wait, for a signal from this server.
        if (waitUntilAccepting(m_port) && failure.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            return;
        }
        m_server.reset();
    }
    // Reached only after five failed attempts: a non-fatal failure, and m_server is left empty.
    ADD_FAILURE() << "no loopback port to listen on";
}

httplib::Client LoopbackServer::client() const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(std::chrono::seconds(5));
    // A 5 s connection time-out and a 30 s read time-out.
    client.set_read_timeout(std::chrono::seconds(30));
    return client;
}

std::string rawRequest(const std::string& method, const std::string& path, const std::string& headerLines,
                       const std::string& body)
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headerLines
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string RawReply::header(const std::string& lowerCaseName) const
{
    // With duplicate names, multimap::find yields one of them; an absent header and an empty value
    // both give the empty string.
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
}

RawConnection::RawConnection(int port, std::chrono::milliseconds readLimit, const std::string& source)
    : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
{
    bindSource(m_socket, source);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readLimit);
    // readLimit is split into whole seconds and microseconds, e.g. 1500 ms gives {1, 500000}. With
    // SO_RCVTIMEO set, a recv that waits longer returns -1, which fill and closedByPeer treat as
    // an end. A limit under 1 µs gives {0, 0}, which SO_RCVTIMEO takes as no time-out.
    timeval limit{seconds.count(), std::chrono::duration_cast<std::chrono::microseconds>(readLimit - seconds).count()};
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const sockaddr_in address = loopback(port);
    EXPECT_EQ(::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
}

RawConnection::~RawConnection()
{
    ::close(m_socket);
}

void RawConnection::send(const std::string& bytes)
{
    // MSG_NOSIGNAL turns a send on a connection the server closed into an error return instead of
    // SIGPIPE, which would end the test process; a partial send also fails the expectation.
    EXPECT_EQ(::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

int RawConnection::localPort() const
{
    // Zeroed first, so a failed getsockname yields port 0.
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool RawConnection::fill()
{
    char chunk[4096];
    // A return of 0 (orderly close) and of -1 (error or read time-out) both end the caller's wait.
    const ssize_t count = ::recv(m_socket, chunk, sizeof(chunk), 0);
    if (count <= 0) {
        return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(count));
    return true;
}

bool RawConnection::closedByPeer()
{
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::recv(m_socket, chunk, sizeof(chunk), 0);
        if (count <= 0) {
            // 0 means the peer closed (true); -1, including a read time-out, gives false.
            return count == 0;
        }
    }
}

RawReply RawConnection::readReply()
{
    std::size_t headerEnd = std::string::npos;
    // The buffer may already hold bytes from an earlier fill, such as the start of a pipelined
    // reply, so it is searched before any new read.
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            // Status 0 signals failure; the partial bytes stay buffered.
            return {};
        }
    }
    RawReply reply;
    std::size_t lineStart = m_buffer.find("\r\n");
    const std::string statusLine = m_buffer.substr(0, lineStart);
    // For "HTTP/1.1 200 OK" the three characters after the first space give 200.
    reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    // Trace for "HTTP/1.1 200 OK\r\nA: b\r\n\r\n": lineStart 15, headerEnd 21; the line "A: b"
    // lies from 17 to 21 and gives "a" → "b"; lineStart becomes 21 and the loop ends.
    while (lineStart < headerEnd) {
        const std::size_t lineEnd = m_buffer.find("\r\n", lineStart + 2);
        const std::string line = m_buffer.substr(lineStart + 2, lineEnd - lineStart - 2);
        const std::size_t colon = line.find(':');
        // Only leading spaces are skipped; tabs and trailing spaces stay in the value.
        const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace(lowerCase(line.substr(0, colon)),
                              valueStart == std::string::npos ? std::string() : line.substr(valueStart));
        lineStart = lineEnd;
    }
    const std::string length = reply.header("content-length");
    // Without Content-Length the body is taken as empty.
    const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
    const std::size_t bodyStart = headerEnd + 4;
    while (m_buffer.size() < bodyStart + bodyLength) {
        if (!fill()) {
            return {};
        }
    }
    reply.body = m_buffer.substr(bodyStart, bodyLength);
    // Dropping the consumed reply makes the next call begin at the following one.
    m_buffer.erase(0, bodyStart + bodyLength);
    return reply;
}

SlowClients::SlowClients(int port, int count, std::chrono::milliseconds interval, const std::string& source)
{
    const sockaddr_in address = loopback(port);
    for (int i = 0; i < count; ++i) {
        const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
        bindSource(connection, source);
        EXPECT_EQ(::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        m_sockets.push_back(connection);
    }
    // The thread captures this; the destructor joins it before any member is destroyed.
    m_thread = std::thread([this, interval] {
        const std::string head = "POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        const auto step = std::chrono::milliseconds(10);
        for (std::size_t sent = 0; !m_stopping; ++sent) {
            // Never the end of the head: the last header line only grows.
            const char byte = sent < head.size() ? head[sent] : 'x';
            for (const int connection : m_sockets) {
                // A server that gave up on the connection makes this fail: nothing to do then.
                ::send(connection, &byte, 1, MSG_NOSIGNAL);
            }
            // Sleeping in 10 ms steps lets the destructor's stop take effect within one step. An
            // interval under 10 ms still sleeps one step; an interval of 0 sleeps not at all.
            for (auto waited = std::chrono::milliseconds(0); waited < interval && !m_stopping; waited += step) {
                std::this_thread::sleep_for(step);
            }
        }
    });
}

SlowClients::~SlowClients()
{
    m_stopping = true;
    // Joining before close keeps the thread from sending on a closed, possibly reused, descriptor.
    m_thread.join();
    for (const int connection : m_sockets) {
        ::close(connection);
    }
}

} // namespace testsupport
