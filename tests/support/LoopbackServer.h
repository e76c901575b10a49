#pragma once

#include "httpconnector/HttpServer.h"
#include "httpconnector/Httplib.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

/// 127.0.0.1 at the port (0: any free port, for bind).
sockaddr_in loopback(int port);

/// Binds the socket to a loopback address (such as "127.0.0.2") before it connects, so that the
/// server sees it as another client; the empty address leaves it unbound (127.0.0.1).
void bindSource(int socket, const std::string& address);

/// Header names compare without regard to case: the maps of replies and requests keep them lower case.
std::string lowerCase(std::string text);

/// A port on 127.0.0.1 that nothing listened on a moment ago.
int freePort();

/// Waits (bounded) until a TCP connection to the port is accepted.
bool waitUntilAccepting(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// An http::HttpServer serving on a free loopback port once construction returns. The routes
/// are added by the given function before the server listens; a port taken in between by
/// someone else is replaced by another one.
class LoopbackServer
{
public:
    using RouteSetup = std::function<void(http::HttpServer&)>;
    /// Makes the server (a subclass, such as the login server) for the settings.
    using ServerFactory = std::function<std::unique_ptr<http::HttpServer>(const http::ConnectionSettings&)>;

    explicit LoopbackServer(const RouteSetup& addRoutes, http::AuthorizeMethod* authorizeMethod = nullptr);
    LoopbackServer(const ServerFactory& makeServer, const RouteSetup& addRoutes);

    http::HttpServer& server() { return *m_server; }
    int port() const { return m_port; }

    /// A client of the server that fails rather than waits long.
    httplib::Client client() const;

    /// Destroys the server (stops it and joins its thread).
    void destroy() { m_server.reset(); }

private:
    std::unique_ptr<http::HttpServer> m_server;
    int m_port = 0;
};

/// An HTTP/1.1 request as bytes: the request line, Host, the given header lines (each ending
/// with "\r\n"), a Content-Length for the body, and the body.
std::string rawRequest(const std::string& method, const std::string& path, const std::string& headerLines,
                       const std::string& body);

struct RawReply
{
    int status = 0;
    std::multimap<std::string, std::string> headers; ///< names in lower case
    std::string body;

    std::string header(const std::string& lowerCaseName) const;
};

/// One plain TCP connection to a loopback port, for requests that the library's client cannot
/// send (hand-written headers, missing lengths). Every read is bounded by a time-out.
class RawConnection
{
public:
    /// Each read waits at most readLimit. The connection comes from the source address (see
    /// bindSource).
    explicit RawConnection(int port, std::chrono::milliseconds readLimit = std::chrono::seconds(10),
                           const std::string& source = {});
    ~RawConnection();

    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);

    /// One reply: the status line, the headers and a body of Content-Length bytes.
    /// A status of 0 means that the connection ended or timed out first.
    RawReply readReply();

    int localPort() const;

    /// Reads on, dropping what arrives, until the peer closes the connection (true) or a read
    /// times out or fails (false).
    bool closedByPeer();

private:
    bool fill();

    int m_socket = -1;
    std::string m_buffer;
};

/// Connections to a loopback port that each send a request head one byte at a time, a byte
/// every interval on every connection, from a thread of their own until destroyed: clients that
/// hold a server's worker without ever finishing a request.
class SlowClients
{
public:
    SlowClients(int port, int count, std::chrono::milliseconds interval = std::chrono::seconds(1),
                const std::string& source = {});
    ~SlowClients();

    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

private:
    std::vector<int> m_sockets;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace testsupport
