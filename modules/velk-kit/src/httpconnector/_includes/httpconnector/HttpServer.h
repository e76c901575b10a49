#pragma once

#include "httpconnector/ConnectionSettings.h"
#include "httpconnector/HttpMethod.h"
#include "httpconnector/HttpRoute.h"
#include "httpconnector/Permissions.h"
#include "json/JsonText.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace http {

class AuthorizeMethod;
class GuardedServer;

/// The kit's REST server: serves each route at resolvePath(1, path) on one host and port.
/// Handlers work on JSON objects: the query string (GET) or the JSON body (other methods)
/// comes in as an object, the result goes out as compact JSON (or plain text), and an
/// exception that escapes becomes a status with the exception's text as a plain-text body:
/// an exception::http::Exception its ResponseStatus (else 500), a JSON error 400, any other
/// std::exception 500. A request whose body cannot be bounded or has no route to go to is
/// refused before its body is read, and its connection closed (the limits below; GuardedServer).
/// Replies go out whole and uncompressed, whatever Range or Accept-Encoding asks.
///
/// Add every route, then call listen() once. Handlers run on the library's worker threads,
/// several at once, so they must be safe for that. The server takes no lock: the routes are
/// written only before listen() and only read afterwards.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    using JsonToJsonHandler = std::function<QJsonObject(const QJsonObject&)>;
    using JsonToStringHandler = std::function<std::string(const QJsonObject&)>;
    using NoneToJsonHandler = std::function<QJsonObject()>;
    /// For replies of several MiB: the handler writes the reply's compact JSON text itself
    /// (json::toJsonText), so that the reply never passes through a QJsonObject.
    using JsonToJsonTextHandler = std::function<json::JsonText(const QJsonObject&)>;
    using Request = httplib::Request;
    using Response = httplib::Response;
    using httplibHandler = std::function<void(const Request&, Response&)>;

    /// Bodies above this size are refused with 413 before they are read. A body is held whole,
    /// and Qt's JSON document of it costs up to about 50 times its size.
    static constexpr std::size_t maxBodySize = std::size_t(16) * 1024 * 1024;
    /// Bodies above this size are "large": what they cost, held and parsed, may not add up to
    /// more than largeBodyBudget per server at any moment (503 otherwise). Before its body is
    /// read, a request is weighed at bodyCostPerByte times its length (a body that is mostly
    /// string: the bytes, their UTF-16 text and its copy in the document); before it is parsed,
    /// at its length and json::parseCostEstimate of it, when that is more. A body that alone
    /// would cost more than the budget gets 413; a smaller one whose cost passes smallBodySize is
    /// weighed the same way.
    static constexpr std::size_t smallBodySize = std::size_t(64) * 1024;
    static constexpr std::size_t bodyCostPerByte = 5;
    static constexpr std::size_t largeBodyBudget = 6 * maxBodySize;
    /// What the replies of a server may hold at once, as handlers reserve it (reserveReplyMemory).
    static constexpr std::size_t replyBudget = std::size_t(64) * 1024 * 1024;
    /// Handlers running at once per server, one worker thread each, started on demand; more
    /// requests wait for a worker. Each thread reserves the process's default stack (8 MiB of
    /// address space) of which only the touched pages are resident: tens of KiB.
    static constexpr std::size_t maxWorkers = 256;
    /// Connections held at once per server, idle, arriving, handled or being answered: they cost a
    /// descriptor and their buffers, never a thread. A connection beyond them is answered 503 at
    /// once and closed. The descriptor limit lowers the cap to a third of what the limit leaves
    /// beyond descriptorReserve (the process's own descriptors: standard streams, logs,
    /// listeners, the files being transferred; 12 when idle), at least one: the two servers of a
    /// process then hold at most two thirds of it, and the last third is left to what their
    /// handlers open (the command service sizes its commands from it). Under a limit of 1024:
    /// 320 connections per server; under 65536: 16384.
    static constexpr std::size_t maxConnections = 16384;
    static constexpr std::size_t descriptorReserve = 64;
    /// The soft descriptor limit in force; none when it cannot be read or is unlimited.
    static std::optional<std::uint64_t> softDescriptorLimit();
    /// The connection cap of each server under a soft limit of descriptorLimit, as stated above.
    static std::size_t connectionCap(std::uint64_t descriptorLimit);
    /// A request body must arrive at minBodyRate bytes per second on average, counted from its
    /// headers once bodyRateGrace has passed; a slower one gets 408 and its connection is closed.
    /// 1 KiB/s is 8 kbit/s, below any link an upload would use; the grace covers the connection's
    /// start and a client that waits a second for "100 Continue" before its body, and is short,
    /// since a trickling body holds its share of the large-body budget until it is cut.
    static constexpr std::uint64_t minBodyRate = 1024;
    static constexpr std::chrono::seconds bodyRateGrace{5};
    /// Connections held at once from one client address (the peer's IP; an IPv4-mapped IPv6
    /// address counts as its IPv4 one), per server, and at most a quarter of the connection cap.
    /// One more is answered 503 at once, without its request being read.
    static constexpr std::size_t maxAddressConnections = 64;
    /// One client address may hold at most this fraction (1 / divisor) of the large-body budget
    /// and of the reply budget (503 beyond it), unless the one body or reply that it asks for is
    /// all it would hold: the largest body is still served alone.
    static constexpr std::size_t addressShareDivisor = 2;
    /// A reply goes out whole unless its reader takes nothing for replyStallLimit, or falls below
    /// minReplyRate bytes per second on average once replyRateGrace has passed since the reply's
    /// first byte: it is then cut, logged, and its connection closed. A TCP receiver opens its
    /// window again only once a segment's worth is free, so a reader on a slow link shows no
    /// progress for many seconds at a time: 240 B/s is below a 2 kbit/s link.
    static constexpr std::chrono::seconds replyStallLimit{60};
    static constexpr std::uint64_t minReplyRate = 240;
    static constexpr std::chrono::seconds replyRateGrace{5};

    /// The authoriser may be null (every route open); it is not owned and must outlive the server.
    HttpServer(const ConnectionSettings& settings, AuthorizeMethod* authorizeMethod, QObject* parent);
    ~HttpServer() override;

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Starts serving on a thread of its own and returns at once; a bind failure arrives later
    /// as listenFailure. Called once, after every route has been added.
    void listen();

    /// Registers the route at once. A path and method registered already throw
    /// exception::DuplicateEntity; a method without an HTTP verb throws
    /// exception::http::UnsupportedMethod (the route stays listed in routes()).
    void addRoute(const HttpRoute& route, const JsonToJsonHandler& handler);
    void addRoute(const HttpRoute& route, const JsonToStringHandler& handler);
    void addRoute(const HttpRoute& route, const NoneToJsonHandler& handler);
    void addRoute(const HttpRoute& route, const JsonToJsonTextHandler& handler);

    /// The same with empty permissions.
    void addRoute(HttpMethod::Value method, const QString& path, const JsonToJsonHandler& handler)
    {
        addRoute(HttpRoute{method, path, {}}, handler);
    }
    void addRoute(HttpMethod::Value method, const QString& path, const NoneToJsonHandler& handler)
    {
        addRoute(HttpRoute{method, path, {}}, handler);
    }
    void addRoute(HttpMethod::Value method, const QString& path, const JsonToJsonTextHandler& handler)
    {
        addRoute(HttpRoute{method, path, {}}, handler);
    }

    const std::set<HttpRoute>& routes() const;

    /// For a handler about to build a large reply, before it spends the memory: takes bytes from
    /// its server's reply budget until the reply has been written (or the connection has ended).
    /// When the budget has no room, throws exception::http::Exception with 503, which the
    /// handler lets through to the wrapper. Runs on the worker serving the request; elsewhere
    /// (a handler called directly) it takes nothing.
    static void reserveReplyMemory(std::size_t bytes);

    /// For a handler with a time limit or a cancel: when the request it serves was whole and
    /// began to wait for a worker (the wait counts against the limit, and a cancel made since
    /// then concerns it). Elsewhere (a handler called directly): none.
    static std::optional<std::chrono::steady_clock::time_point> requestArrival();

    /// Serves the files of serverPath under the URL prefix publicPath; a refusal (a directory
    /// that does not exist) is only logged.
    void addMountPoint(const std::string& publicPath, const std::string& serverPath);

Q_SIGNALS:
    /// Emitted on the listener thread when the server cannot bind or listen.
    void listenFailure(int error_code = -1);

protected:
    /// Records the route and gives its URL path; a path and method recorded already throw
    /// exception::DuplicateEntity and change nothing.
    QString registerRoute(const HttpRoute& route);

    /// The value of the request's first "Authorization" header (the name in any letter case);
    /// without one, exception::http::Exception with 401 "Authorization needed".
    static std::string getAuthHeaderValue(const Request& request);

    /// Its pre-routing handler belongs to the server: do not replace it.
    std::unique_ptr<httplib::Server> m_server;

private:
    /// Runs on the listener thread until the server is stopped or fails to bind.
    void serve(const std::string& host, int port);
    void stopListening();

    /// Runs on worker threads. Returns when the request may go on: no authoriser, a route open
    /// to all (UNAUTHORIZED), or a Bearer token whose groups meet the route's. Otherwise throws
    /// exception::http::Exception with the refusal's status and message; the authoriser's own
    /// exceptions pass unchanged.
    void authorize(const Request& request, const Permissions& permissions) const;

    void addHandler(const HttpRoute& route, const httplibHandler& handler);

    template <typename Handler>
    httplibHandler createHttpHandler(const HttpRoute& route, const Handler& handler);

    template <typename Handler>
    static void handleRequest(const HttpServer* server, HttpMethod::Value method, const Handler& handler,
                              const Permissions& permissions, const Request& request, Response& response);

    static void checkRequestType(const Request& request, const std::string& type);
    static QJsonObject convertRequestBodyToJson(const Request& request);
    static QJsonObject convertRequestParamsToJson(const Request& request);
    static void setContent(Response& response, const QJsonObject& content);
    static void setContent(Response& response, const std::string& content);
    static void setContent(Response& response, json::JsonText content);

    ConnectionSettings m_settings;
    AuthorizeMethod* m_authorizeMethod;
    std::thread m_thread;
    std::set<HttpRoute> m_registeredRoutes;
    /// The URL paths of m_registeredRoutes by the names of their methods ("POST", ...), for
    /// the methods that the library can serve.
    std::map<std::string, std::set<std::string>> m_routedPaths;
    /// m_server, whose connections it serves.
    GuardedServer* m_guardedServer = nullptr;
};

} // namespace http
