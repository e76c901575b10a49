/*
 * Implements raw loopback servers for HTTP client tests. ScriptedPeer binds a free port, opens a
 * pipe and starts a thread that runs serve. That thread accepts one connection at a time, parses
 * requests out of a byte buffer, records them under the mutex and answers as the Mode says. Every
 * wait polls the pipe's read end too, and the destructor closes the write end, so each poll wakes
 * with hang-up and the thread unwinds before the remaining descriptors close. FullBacklogListener
 * keeps adding non-blocking connects to a zero-backlog listener until one stays unanswered.
 */
#include "ScriptedPeer.h"

#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {

/// A socket listening on a free loopback port.
int listenOnFreePort(int backlog, int& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // Binding to port 0 lets the kernel pick; getsockname then reads the chosen port back into
    // address. A failure only records a test failure, and the descriptor is still returned.
    const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                           && ::listen(listener, backlog) == 0
                           && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(listening) << "no loopback port to listen on";
    port = ntohs(address.sin_port);
    return listener;
}

void sendAll(int socket, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE in the test process; send may
        // write only part, so the loop resumes at the offset, and an error or zero ends it
        // quietly.
        const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(count);
    }
}

} // namespace

std::string PeerRequest::header(const std::string& lowerCaseName) const
{
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string("<none>") : found->second;
}

ScriptedPeer::ScriptedPeer(std::string reply, Mode mode)
    : m_reply(std::move(reply))
    , m_mode(mode)
{
    // Backlog 8 lets further client connections queue while one is being served.
    m_listener = listenOnFreePort(8, m_port);
    // Nothing is ever written to this pipe; closing its write end is the stop signal that makes
    // the read end report readable or hang-up.
    EXPECT_EQ(::pipe(m_wake), 0);
    // The thread uses this; the destructor joins it before any member it reads is destroyed.
    m_thread = std::thread([peer = this]() { peer->serve(); });
}

ScriptedPeer::~ScriptedPeer()
{
    ::close(m_wake[1]);
    // The write end is closed first so every waitReadable returns false and serve ends; only after
    // the join are the read end and listener closed, so the thread never polls a closed
    // descriptor.
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_listener);
}

std::vector<PeerRequest> ScriptedPeer::requests() const
{
    // Guards against the serving thread appending at the same time; callers get a copy.
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool ScriptedPeer::waitReadable(int socket) const
{
    pollfd watched[2] = {{socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // poll has no time-out and is simply retried on any error such as EINTR.
    while (::poll(watched, 2, -1) < 0) { }
    // False once the pipe signals, even if the socket is ready as well; true means the socket woke
    // the poll, by data, error or hang-up.
    return (watched[1].revents & (POLLIN | POLLHUP)) == 0;
}

void ScriptedPeer::serve()
{
    while (waitReadable(m_listener)) {
        // A failed accept is skipped and the loop waits again.
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        ++m_accepted;
        // Connections are served in turn on this thread; another client waits in the backlog until
        // this one ends.
        serveConnection(connection);
        ::close(connection);
    }
}

void ScriptedPeer::serveConnection(int connection)
{
    // Unread waits on the pipe alone, which returns only when the peer stops, so the request is
    // never read.
    if (m_mode == Mode::Unread) {
        waitReadable(m_wake[0]);
        return;
    }
    std::string buffer;
    PeerRequest request;
    // buffer persists across requests so bytes of a following request that arrived early stay for
    // the next readRequest; index counts requests on this connection.
    for (int index = 0; readRequest(connection, buffer, request); ++index) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Recording comes before any reply, so Silent and CloseAtSecond requests appear in
            // requests() too.
            m_requests.push_back(request);
        }
        if (m_mode == Mode::Silent) {
            waitReadable(m_wake[0]);
            return;
        }
        // index 1 is the second request; it is recorded but the connection closes without a reply.
        if (index == 1 && m_mode == Mode::CloseAtSecond) {
            ++m_closed;
            return;
        }
        sendAll(connection, m_reply);
        if (m_mode == Mode::ReplyAndClose) {
            ++m_closed;
            return;
        }
    }
}

bool ScriptedPeer::readRequest(int connection, std::string& buffer, PeerRequest& request) const
{
    // fill appends one recv worth and returns false on stop, peer close (zero) or error.
    const auto fill = [this, connection, &buffer]() {
        char chunk[16384];
        if (!waitReadable(connection)) {
            return false;
        }
        const ssize_t count = ::recv(connection, chunk, sizeof(chunk), 0);
        if (count <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
        return true;
    };
    std::size_t headEnd = std::string::npos;
    // A connection that ends mid-head yields false, and serveConnection then ends that connection.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return false;
        }
    }
    request = PeerRequest();
    std::size_t lineEnd = buffer.find("\r\n");
    request.line = buffer.substr(0, lineEnd);
    // Each pass reads the line after lineEnd, and headEnd is where the last header line's CRLF
    // starts. Example: for "GET / HTTP/1.1\r\nHost: x\r\n\r\n", lineEnd starts at 14 and headEnd
    // is 23. One pass reads "Host: x" and sets lineEnd to 23, ending the loop.
    while (lineEnd < headEnd) {
        const std::size_t next = buffer.find("\r\n", lineEnd + 2);
        const std::string line = buffer.substr(lineEnd + 2, next - lineEnd - 2);
        const std::size_t colon = line.find(':');
        // Spaces after the colon are skipped and an empty value gives an empty string; names are
        // lower-cased so header() lookups ignore case.
        const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace(lowerCase(line.substr(0, colon)),
                                valueStart == std::string::npos ? std::string() : line.substr(valueStart));
        lineEnd = next;
    }
    const std::string length = request.header("content-length");
    // Without Content-Length the body is taken as empty.
    const std::size_t bodyLength = length == "<none>" ? 0 : std::stoul(length);
    const std::size_t bodyStart = headEnd + 4;
    while (buffer.size() < bodyStart + bodyLength) {
        if (!fill()) {
            return false;
        }
    }
    request.body = buffer.substr(bodyStart, bodyLength);
    // Only this request's bytes are erased, leaving any following bytes for the next call.
    buffer.erase(0, bodyStart + bodyLength);
    return true;
}

FullBacklogListener::FullBacklogListener()
{
    // A backlog of 0 queues one connection; attempts beyond a full queue get no SYN-ACK.
    m_listener = listenOnFreePort(0, m_port);
    const sockaddr_in address = loopback(m_port);
    // poll returning 0 after 300 ms means the attempt got no SYN-ACK, so the queue is full and the
    // loop stops. Earlier fillers remain open to keep the queue full. After eight answered
    // attempts, reliable stays false.
    for (int attempt = 0; attempt < 8 && !m_reliable; ++attempt) {
        // The connect result is ignored: a non-blocking connect normally only starts, and the
        // probe below shows whether it was answered.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        m_fillers.push_back(filler);
        pollfd watched{filler, POLLOUT, 0};
        m_reliable = ::poll(&watched, 1, 300) == 0;
    }
}

FullBacklogListener::~FullBacklogListener()
{
    for (const int filler : m_fillers) {
        ::close(filler);
    }
    ::close(m_listener);
}

} // namespace testsupport
