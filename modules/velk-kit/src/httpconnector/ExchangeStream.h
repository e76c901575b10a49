#pragma once

#include "httpconnector/Httplib.h"

#include <cstddef>
#include <string>

namespace http {

struct Connection;

/// One request as the library reads it on a worker, and its reply as the library writes it.
/// The library reads the request line, then an empty header block (the connection's header map
/// is installed by the server's set-up, from the head that the loop's parser accepted), then the
/// body that the loop received; nothing beyond them, so no byte of the connection is ever read
/// as part of another request. Writes never wait: small ones gather in the connection's output,
/// and whatever the socket does not take at once stays there for the loop to write.
class ExchangeStream : public httplib::Stream
{
public:
    /// The connection belongs to the calling worker until it is handed back.
    explicit ExchangeStream(Connection& connection);

    ExchangeStream(const ExchangeStream&) = delete;
    ExchangeStream& operator=(const ExchangeStream&) = delete;

    /// Sends what the socket takes now of the gathered output; the rest stays for the loop.
    void flush();

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* data, size_t size) override;
    ssize_t write(const char* data, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    /// Sends output from outputSent, then extra, without waiting; keeps what is left of both.
    void send(const char* extra, std::size_t extraSize);

    Connection& m_connection;
    /// The request line, its CRLF and the empty line that ends the (empty) header block.
    std::string m_head;
    std::size_t m_headRead = 0;
    std::uint64_t m_bodyRead = 0;
    bool m_broken = false;
};

} // namespace http
