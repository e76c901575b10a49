#pragma once

#include "httpconnector/Httplib.h"

#include <cstddef>
#include <string>

namespace http {

/// One request's view of its connection, for the worker that serves it: bytes pass through
/// unchanged, except that
///   - in the request's head, a "Range" header line (the name in any letter case) reaches the
///     library as "Ignored-Range". The library would answer a byte range of any reply, POST
///     included, building every range of a multi-range request in memory, or 416 for a range
///     it cannot parse; the replies of this server are whole, whatever Range asks.
///   - a reply written before the head was accepted is one of the library's own refusals (a
///     malformed request line or header, a URI too long); the connection closes after it, so
///     its "Keep-Alive" header line goes out as "Connection: close".
/// Make one per request: the head is taken to start at the first byte read.
class RequestStream : public httplib::Stream
{
public:
    /// Owns neither: headAccepted turns true once the head has passed the server's checks.
    RequestStream(httplib::Stream& connection, const bool& headAccepted);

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
    /// At the start of a header line: reads on while the bytes still spell "range:".
    ssize_t readLineStart();
    void pass(char byte);
    bool writeAll(const char* data, std::size_t size);

    httplib::Stream& m_connection;
    const bool& m_headAccepted;
    bool m_inHead = true;
    bool m_requestLine = true;
    bool m_replyStarted = false;
    /// Bytes of the current line handed to the library so far.
    std::size_t m_lineLength = 0;
    char m_previous = 0;
    /// Read from the connection, not yet handed to the library (at most a header name's start).
    std::string m_pending;
    std::size_t m_pendingBegin = 0;
};

} // namespace http
