#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

/// One request as a scripted peer received it.
struct PeerRequest
{
    std::string line; ///< the request line, without CRLF
    std::multimap<std::string, std::string> headers; ///< names in lower case
    std::string body;

    /// The first value, or "<none>" when the header is missing.
    std::string header(const std::string& lowerCaseName) const;
};

/// A raw HTTP peer on a free loopback port, for what http::HttpServer cannot produce: replies
/// written byte for byte, silence, a body never read. Serves one connection at a time on a
/// thread of its own; every wait inside is bounded by the peer's destruction.
class ScriptedPeer
{
public:
    enum class Mode
    {
        Reply, ///< answers every request with the reply and keeps the connection
        ReplyAndClose, ///< answers one request, then closes the connection
        Silent, ///< reads the request and never answers
        Unread, ///< accepts and never reads
        /// Answers the first request of each connection; at the second it closes the connection
        /// unanswered, as a server does whose keep-alive time-out runs out as the request arrives.
        CloseAtSecond,
    };

    explicit ScriptedPeer(std::string reply, Mode mode = Mode::Reply);
    ~ScriptedPeer();

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return m_port; }

    std::vector<PeerRequest> requests() const;
    int connectionsAccepted() const { return m_accepted; }
    /// Connections that the peer has closed itself (ReplyAndClose, CloseAtSecond).
    int connectionsClosed() const { return m_closed; }

private:
    void serve();
    void serveConnection(int connection);
    /// Waits until the socket can be read or the peer stops; false on stop.
    bool waitReadable(int socket) const;
    bool readRequest(int connection, std::string& buffer, PeerRequest& request) const;

    const std::string m_reply;
    const Mode m_mode;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_closed{0};
    mutable std::mutex m_mutex;
    std::vector<PeerRequest> m_requests;
    std::thread m_thread;
};

/// A loopback port whose listener never accepts and whose queue is full: a connection attempt
/// gets no answer, so only the client's connection time-out ends it.
class FullBacklogListener
{
public:
    FullBacklogListener();
    ~FullBacklogListener();

    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    int port() const { return m_port; }
    /// Whether a probe attempt stayed unanswered, as the kernel is expected to leave it.
    bool reliable() const { return m_reliable; }

private:
    int m_listener = -1;
    int m_port = 0;
    bool m_reliable = false;
    std::vector<int> m_fillers;
};

} // namespace testsupport
