#pragma once

#include "httpconnector/Httplib.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace http {

class ConnectionStream;

/// One request's view of its connection, for the worker that serves it. It reads the request's
/// head one byte at a time, as the library does, and checks it as the bytes pass, before the
/// library stores a line or builds its header map:
///   - a line (the request line or a header line, its CRLF included) is at most maxLineLength
///     bytes: a longer request line is refused 414, a longer header line 431, at the first byte
///     past the limit, without reading the rest;
///   - at most maxHeaderLines header lines and maxHeadLength bytes in all: 431 beyond;
///   - only CRLF ends a line: a CR not followed by LF, or an LF without a CR before it, is
///     refused 400 (the library would take a bare LF for a line end, and skip the line);
///   - a header line is a name of token characters, then a colon: whitespace before the colon,
///     a continuation line (starting with a space or tab), a line without a colon are refused
///     400 (the library would keep such a Content-Length or Transfer-Encoding from the checks,
///     and the body would be read as the next request);
///   - the head must arrive whole within the head time limit from its first byte: 408 beyond.
/// A refused request fails its next read, and the reply that the library then writes is dropped:
/// refusal() gives the server's own answer, after which the connection closes. So do a body
/// read that fails (its time-out, its minimum rate: 408) and the server stopping while the head or
/// the body is read (503).
///
/// Bytes pass through unchanged, except that
///   - in the request's head, a "Range" header line (the name in any letter case) reaches the
///     library as "Ignored-Range". The library would answer a byte range of any reply, POST
///     included, building every range of a multi-range request in memory, or 416 for a range
///     it cannot parse; the replies of this server are whole, whatever Range asks.
///   - a reply written before the head was accepted is one of the library's own refusals (a
///     malformed request line); a reply written while a declared body is still unread is one
///     of the library's refusals before the body (multipart without a boundary). The connection
///     closes after either, so its "Keep-Alive" header line goes out as "Connection: close".
/// Make one per request, once its first byte has arrived: the head time limit starts then.
class RequestStream : public httplib::Stream
{
public:
    /// With its CRLF.
    static constexpr std::size_t maxLineLength = 8192;
    /// Not counting the request line and the empty line that ends the head.
    static constexpr std::size_t maxHeaderLines = 100;
    static constexpr std::size_t maxHeadLength = 64 * 1024;

    /// The answer to a request refused by this stream or by its connection.
    struct Refusal
    {
        int status = 0; ///< 0: none
        const char* statusText = "";
        const char* reason = "";
    };

    /// Owns neither: headAccepted turns true once the head has passed the server's checks.
    RequestStream(ConnectionStream& connection, const bool& headAccepted, std::chrono::milliseconds headTimeLimit);
    /// Lifts the head's deadline from the connection, whatever became of the request.
    ~RequestStream() override;

    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;

    /// The request's refusal; status 0 while there is none.
    const Refusal& refusal() const;

    bool is_readable() const override;
    bool is_writable() const override;
    /// Within the head, one byte at a time (as the library reads lines), so that no byte of the
    /// body is ever taken for the head.
    ssize_t read(char* data, size_t size) override;
    ssize_t write(const char* data, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    ssize_t readHead(char* data);
    /// At the start of a header line: reads on while the bytes still spell "range:".
    ssize_t readLineStart();
    /// Follows the head through the byte handed to the library; false, the refusal set, when
    /// the byte breaks a rule.
    bool pass(char byte);
    bool passLineEnd();
    /// A byte of a header line's name, or its colon.
    bool passNameByte(char byte);
    void refuse(int status, const char* statusText, const char* reason);
    /// Sets the refusal for a read of the connection that failed, if the cause deserves one.
    void readFailed();

    ConnectionStream& m_connection;
    const bool& m_headAccepted;
    Refusal m_refusal;
    bool m_inHead = true;
    bool m_requestLine = true;
    /// Whether the current header line's name has ended with its colon.
    bool m_nameEnded = false;
    bool m_replyStarted = false;
    /// Bytes of the current line handed to the library so far.
    std::size_t m_lineLength = 0;
    std::size_t m_headerLines = 0;
    std::size_t m_headLength = 0;
    char m_previous = 0;
    /// Read from the connection, not yet handed to the library (at most a header name's start).
    std::string m_pending;
    std::size_t m_pendingBegin = 0;
};

} // namespace http
