#pragma once

#include "httpconnector/Httplib.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace http {

/// One accepted connection as the library reads and writes it, for the life of the connection
/// (bytes read ahead stay for the next request). Every wait also watches a stop descriptor:
/// once that is readable, reads and waits for the next request fail at once. A reply that has
/// begun goes on after it, for up to the write limit. Used by one worker thread at a time.
class ConnectionStream : public httplib::Stream
{
public:
    using Duration = std::chrono::milliseconds;

    /// Owns neither descriptor. Each read waits at most readLimit, each write writeLimit.
    ConnectionStream(socket_t socket, int stopDescriptor, Duration readLimit, Duration writeLimit);

    /// Waits up to limit for the first byte of the next request: false when the time runs
    /// out or the server stops. The peer's end of the connection counts as a byte.
    bool waitForRequest(Duration limit);

    /// The next length bytes read are a request body, which must arrive at minBytesPerSecond on
    /// average from now on, counted once grace has passed: a read that would fall behind fails
    /// (ReadFailure::TimedOut). minBytesPerSecond > 0.
    void expectBody(std::uint64_t length, Duration grace, std::uint64_t minBytesPerSecond);

    /// Whether a body announced by expectBody() has bytes not read yet: the connection cannot
    /// carry another request.
    bool bodyUnread() const;

    /// Reads fail (ReadFailure::TimedOut) once deadline passes, however recent their last byte,
    /// until the deadline is moved; time_point::max() lifts it.
    void setReadDeadline(std::chrono::steady_clock::time_point deadline);

    enum class ReadFailure
    {
        None,
        TimedOut, ///< no byte within the read limit, past the read deadline, or a body behind its rate
        Stopped, ///< the server stops
        Broken, ///< the connection failed
    };
    /// Why the last read that failed did, None before any.
    ReadFailure readFailure() const;

    /// A reply (what is written after the last read) goes out whole, however many writes it
    /// takes, unless its reader takes no byte for the write limit, or, once grace has passed
    /// since the reply's first byte, falls below minBytesPerSecond on average (0: no minimum),
    /// or its writing has waited more than the write limit since the server stopped. The reply is then cut: logged at
    /// Warning, the connection shut, and every later read and write fails.
    void limitReplies(Duration grace, std::uint64_t minBytesPerSecond);

    /// Reads and drops what the peer still sends, until it closes, limit passes or the server
    /// stops: closing a socket with unread bytes would reset the connection and could destroy
    /// a reply that the peer has not read yet.
    void discardInput(Duration limit);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* data, size_t size) override;
    ssize_t write(const char* data, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    enum class Wait
    {
        Ready,
        TimedOut,
        Stopped,
    };

    Wait waitFor(short events, Duration limit) const;
    /// recv() into data, waiting up to readLimit for bytes (and no longer than a body's rate or
    /// the read deadline allows); -1 on a time-out, a stop, a body too slow or an error, its
    /// cause in m_readFailure.
    ssize_t receive(char* data, size_t size);
    /// How long the next wait for bytes may last: 0 or less once a deadline has passed (its
    /// cause in m_readFailure).
    Duration waitLimit();
    /// When the body read so far falls behind its rate; meaningful while m_bodyLeft > 0.
    std::chrono::steady_clock::time_point bodyDeadline() const;
    /// When the reply being written is to be cut, and why.
    std::chrono::steady_clock::time_point replyDeadline(const char*& reason) const;
    /// Waits until the socket takes bytes, the time is up, or the server stops.
    void waitWritable(Duration limit);
    void cutReply(const char* reason);

    socket_t m_socket;
    int m_stopDescriptor;
    Duration m_readLimit;
    Duration m_writeLimit;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0; ///< first unread byte of m_buffer
    std::size_t m_end = 0; ///< end of the bytes read into m_buffer
    std::uint64_t m_bodyLeft = 0; ///< body bytes not read yet
    std::uint64_t m_bodyRead = 0;
    std::chrono::steady_clock::time_point m_bodyStart;
    Duration m_bodyGrace{0};
    std::uint64_t m_minBodyRate = 1; ///< bytes per second
    std::chrono::steady_clock::time_point m_readDeadline = std::chrono::steady_clock::time_point::max();
    ReadFailure m_readFailure = ReadFailure::None;
    Duration m_replyGrace{0};
    std::uint64_t m_minReplyRate = 0; ///< bytes per second; 0: none
    bool m_replyStarted = false; ///< since the last read
    std::chrono::steady_clock::time_point m_replyStart;
    std::chrono::steady_clock::time_point m_lastProgress; ///< when the peer last took bytes
    std::uint64_t m_replySent = 0;
    std::uint64_t m_replyLength = 0; ///< what was sent and what the current write holds
    bool m_replyCut = false;
    /// Once the server stops, a reply in progress has until then.
    std::chrono::steady_clock::time_point m_stopDeadline = std::chrono::steady_clock::time_point::max();
};

} // namespace http
