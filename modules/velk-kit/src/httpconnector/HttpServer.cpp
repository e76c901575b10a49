/*
 * Serves JSON routes over HTTP. Each added route gets a literal path pattern and a wrapper that
 * checks the bearer token against the route's permissions, turns GET query parameters or a JSON
 * body into a QJsonObject, calls the handler and writes its JSON or text reply, mapping exceptions
 * to status codes. Routes must be added before listen(), because the guard callback reads the
 * routed-path map from worker threads without a lock. listen() serves on its own thread, and
 * stopListening() ends waiting connections and joins that thread. A body is charged by its
 * estimated parse cost against a total budget and a per-address share before the JSON parser runs.
 */
#include "httpconnector/HttpServer.h"

#include "GuardedServer.h"
#include "exception/DuplicateEntity.h"
#include "exception/KeyInfo.h"
#include "httpconnector/AuthUtils.h"
#include "httpconnector/AuthorizeMethod.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/Httplib.h"
#include "json/JsonComposer.h"
#include "json/JsonCost.h"
#include "json/JsonExceptions.h"
#include "json/JsonIo.h"
#include "log/Log2.h"
#include "qt/Strings.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace http {

namespace {

// Every registered route path is resolved with this version.
constexpr int apiVersion = 1;
const std::string jsonContentType = "application/json";
const std::string textContentType = "text/plain";

/// 503 with what the budget or the address's share said, unless the bytes were taken.
void throwUnlessTaken(AddressShares::Budget budget, AddressShares::Taken taken)
{
    // refusal gives null when the bytes were taken; otherwise the text it gives becomes the 503's
    // body.
    if (const char* full = AddressShares::refusal(budget, taken)) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::ServiceUnavailable, full));
    }
}

/// The library's default also sets SO_REUSEPORT, which lets a second listener bind the same
/// port without error and take half of the connections: a port in use would never fail.
void reuseAddressOnly(socket_t socket)
{
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

/// Route patterns are regular expressions matched against the whole path; escaping every
/// pattern character makes a route name match only itself.
std::string literalPattern(const std::string& path)
{
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string pattern;
    pattern.reserve(path.size() * 2);
    for (const char c : path) {
        // For example, a.b becomes a\.b, so the dot no longer matches any byte.
        if (special.find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// Error replies are plain text, with the exception's message as the body.
void reply(httplib::Response& response, HttpCode status, const std::string& text)
{
    response.status = static_cast<int>(status);
    response.set_content(text, textContentType);
}

} // namespace

HttpServer::HttpServer(const ConnectionSettings& settings, AuthorizeMethod* authorizeMethod, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_authorizeMethod(authorizeMethod)
{
    // The values are positional, so their order must follow Limits' own order. Each per-address
    // share is a fraction of its total budget: a budget of 1000 with a divisor of 4 gives each
    // address 250.
    const GuardedServer::Limits limits{maxBodySize,
                                       smallBodySize,
                                       largeBodyBudget,
                                       bodyCostPerByte,
                                       replyBudget,
                                       maxWorkers,
                                       maxConnections,
                                       descriptorReserve,
                                       bodyRateGrace,
                                       minBodyRate,
                                       maxAddressConnections,
                                       largeBodyBudget / addressShareDivisor,
                                       replyBudget / addressShareDivisor,
                                       replyRateGrace,
                                       minReplyRate};
    // Runs on worker threads; the map is only written before listen(). Patterns are literal, so
    // a route takes exactly its own path.
    auto server = std::make_unique<GuardedServer>(
        limits, [routed = &m_routedPaths](const std::string& method, const std::string& path) {
            // A method with no entry, or a path not registered under it, is not routed.
            const auto paths = routed->find(method);
            return paths != routed->end() && paths->second.count(path) != 0;
        });
    // Taken before the move: m_server owns the object from here, and this pointer reaches serve()
    // and stopConnections().
    m_guardedServer = server.get();
    m_server = std::move(server);
    // Without TCP_NODELAY the headers and the body, written separately, wait on Nagle's
    // algorithm: tens of milliseconds per reply.
    m_server->set_tcp_nodelay(true);
    m_server->set_socket_options(reuseAddressOnly);
    m_server->set_write_timeout(replyStallLimit);
}

HttpServer::~HttpServer()
{
    // Only a thread started by listen() is joinable, so a server that never listened is destroyed
    // without a stop.
    if (m_thread.joinable()) {
        stopListening();
    }
}

/// Runs on the owner's thread.
void HttpServer::listen()
{
    // Copied by value into the thread, so the thread holds no reference to m_settings.
    const std::string host = strings::toUtf8(m_settings.host);
    const int port = m_settings.port;
    m_thread = std::thread([server = this, host, port] { server->serve(host, port); });
    LOG_INFO << "Http server is listening on " << host << ":" << port;
}

void HttpServer::serve(const std::string& host, int port)
{
    // The signal is emitted from m_thread, not from the owner's thread.
    if (!m_guardedServer->serve(host, port)) {
        LOG_FATAL << "Can't listen host: " << host << " port: " << port;
        Q_EMIT listenFailure(-1);
    }
}

/// Runs on the owner's thread. Connections that wait for a request, or for the rest of one,
/// end at once; the loop ends once the requests in progress are answered. A stop that comes
/// before the loop runs ends it as soon as it starts.
void HttpServer::stopListening()
{
    // Connections end first so that the serve loop can return and join() does not wait on idle
    // clients.
    m_guardedServer->stopConnections();
    m_thread.join();
}

template <typename Handler>
HttpServer::httplibHandler HttpServer::createHttpHandler(const HttpRoute& route, const Handler& handler)
{
    // The wrapper keeps copies only: it runs on worker threads, for many requests at once.
    return [server = this, method = route.method, handler, permissions = route.permissions](const Request& request,
                                                                                            Response& response) {
        handleRequest(server, method, handler, permissions, request, response);
    };
}

/// Runs on a worker thread.
template <typename Handler>
void HttpServer::handleRequest(const HttpServer* server, HttpMethod::Value method, const Handler& handler,
                               const Permissions& permissions, const Request& request, Response& response)
{
    try {
        LOG_DEBUG << "Handle " << request.path << " path";
        // Authorization comes first, so a refused request never reaches JSON parsing or the
        // handler.
        server->authorize(request, permissions);
        // Chosen at compile time: a handler of this type takes no input, so neither parameters nor
        // body are read.
        if constexpr (std::is_same_v<Handler, NoneToJsonHandler>) {
            setContent(response, handler());
        } else {
            // GET takes its input from query parameters; every other method takes it from a body
            // that must declare the JSON content type.
            const QJsonObject input =
                method == HttpMethod::GET ? convertRequestParamsToJson(request) : convertRequestBodyToJson(request);
            setContent(response, handler(input));
        }
    } catch (const exception::http::Exception& error) {
        reply(response, exception::http::responseErrorStatus(error), error.what());
    } catch (const exception::json::InvalidJson& error) {
        reply(response, HttpCode::BadRequest, error.what());
    } catch (const std::exception& error) {
        reply(response, HttpCode::InternalServerError, error.what());
    }
}

void HttpServer::addRoute(const HttpRoute& route, const JsonToJsonHandler& handler)
{
    addHandler(route, createHttpHandler(route, handler));
}

void HttpServer::addRoute(const HttpRoute& route, const JsonToStringHandler& handler)
{
    addHandler(route, createHttpHandler(route, handler));
}

void HttpServer::addRoute(const HttpRoute& route, const NoneToJsonHandler& handler)
{
    addHandler(route, createHttpHandler(route, handler));
}

void HttpServer::addRoute(const HttpRoute& route, const JsonToJsonTextHandler& handler)
{
    addHandler(route, createHttpHandler(route, handler));
}

const std::set<HttpRoute>& HttpServer::routes() const
{
    return m_registeredRoutes;
}

std::optional<std::uint64_t> HttpServer::softDescriptorLimit()
{
    return GuardedServer::softDescriptorLimit();
}

std::size_t HttpServer::connectionCap(std::uint64_t descriptorLimit)
{
    return GuardedServer::connectionShare(descriptorLimit, maxConnections, descriptorReserve);
}

void HttpServer::reserveReplyMemory(std::size_t bytes)
{
    // A refused reservation becomes a 503 thrown into the calling handler.
    const AddressShares::Taken taken = GuardedServer::reserveReply(bytes);
    throwUnlessTaken(AddressShares::Budget::Reply, taken);
}

std::optional<std::chrono::steady_clock::time_point> HttpServer::requestArrival()
{
    return GuardedServer::requestArrival();
}

void HttpServer::addMountPoint(const std::string& publicPath, const std::string& serverPath)
{
    // A refused mount point is only logged; the caller gets no error.
    if (m_server->set_mount_point(publicPath, serverPath)) {
        LOG_DEBUG << "Registered mount point '" << publicPath << "' for folder '" << serverPath << "'";
    } else {
        LOG_ERROR << "Can't mount point '" << publicPath << "' for folder '" << serverPath << "'";
    }
}

QString HttpServer::registerRoute(const HttpRoute& route)
{
    // A route equal in path and method to an earlier one throws DuplicateEntity before anything
    // else is registered.
    if (!m_registeredRoutes.insert(route).second) {
        BOOST_THROW_EXCEPTION(exception::DuplicateEntity() << exception::KeyInfo(strings::toUtf8(route.path)));
    }
    const QString path = resolvePath(apiVersion, route.path);
    // The guard's map is keyed by the method's name and holds resolved paths. Methods outside this
    // range get no entry, and addHandler then throws UnsupportedMethod for them.
    if (route.method > HttpMethod::UNDEFINED && route.method < HttpMethod::COUNT) {
        m_routedPaths[strings::toUtf8(HttpMethod::toString(route.method))].insert(strings::toUtf8(path));
    }
    return path;
}

std::string HttpServer::getAuthHeaderValue(const Request& request)
{
    constexpr const char* AUTHORIZATION_HEADER = "Authorization";
    // A missing header gives 401; reading the scheme and token of a header that is present is left
    // to parseAuthHeaderParams.
    if (!request.has_header(AUTHORIZATION_HEADER)) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::Unauthorized, "Authorization needed"));
    }
    return request.get_header_value(AUTHORIZATION_HEADER);
}

void HttpServer::authorize(const Request& request, const Permissions& permissions) const
{
    // With no authorizer, or a route open to unauthorized callers, no header is read at all.
    if (m_authorizeMethod == nullptr || permissions.unauthorized()) {
        return;
    }
    const auto [type, token] = parseAuthHeaderParams(getAuthHeaderValue(request));
    // The checks run in order: a scheme other than Bearer gives 406, a token granted nothing gives
    // 401, and permissions that do not match the route give 403.
    if (type != AuthType::BEARER) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::NotAcceptable, "Auth type not supported"));
    }
    const Permissions granted = m_authorizeMethod->getPermissions(token);
    if (granted.empty()) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::Unauthorized, "Token is not valid"));
    }
    if (!permissions.match(granted)) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::Forbidden, "Operation not permitted"));
    }
}

void HttpServer::addHandler(const HttpRoute& route, const httplibHandler& handler)
{
    // Registration comes first, so a duplicate throws before the library gets a handler.
    const std::string resolved = strings::toUtf8(registerRoute(route));
    const std::string pattern = literalPattern(resolved);
    switch (route.method) {
    case HttpMethod::PUT:
        m_server->Put(pattern, handler);
        break;
    case HttpMethod::GET:
        m_server->Get(pattern, handler);
        break;
    case HttpMethod::POST:
        m_server->Post(pattern, handler);
        break;
    case HttpMethod::DELETE:
        m_server->Delete(pattern, handler);
        break;
    default:
        BOOST_THROW_EXCEPTION(exception::http::UnsupportedMethod());
    }
    LOG_DEBUG << "Registered route " << HttpMethod::toString(route.method) << " " << resolved;
}

void HttpServer::checkRequestType(const Request& request, const std::string& type)
{
    // The value is compared whole: "application/json; charset=utf-8" differs and gets 415, and a
    // missing header reads as empty.
    const std::string value = request.get_header_value("Content-Type");
    if (value != type) {
        BOOST_THROW_EXCEPTION(exception::http::Exception()
                              << exception::http::ResponseStatus(HttpCode::UnsupportedMediaType)
                              << exception::http::ResponseMessage("Content type '" + value + "' isn't equal to '" + type
                                                                  + "'"));
    }
}

QJsonObject HttpServer::convertRequestBodyToJson(const Request& request)
{
    checkRequestType(request, jsonContentType);
    // An empty body yields an empty object, once its content type has passed.
    if (request.body.empty()) {
        return {};
    }
    // Before the parser spends it; the body's own bytes count too.
    const std::uint64_t cost = request.body.size() + json::parseCostEstimate(request.body.data(), request.body.size());
    // A cost above the whole budget is refused with 413 before any address share is asked for.
    if (cost > largeBodyBudget) {
        BOOST_THROW_EXCEPTION(
            exception::http::responseError(HttpCode::PayloadTooLarge, "Body too costly to parse: too many values"));
    }
    // A cost up to smallBodySize takes nothing from the address's share; a larger cost must be
    // taken from it, or the request gets 503.
    const AddressShares::Taken taken =
        cost > smallBodySize ? GuardedServer::raiseBodyShare(cost) : AddressShares::Taken::Yes;
    throwUnlessTaken(AddressShares::Budget::LargeBody, taken);
    // The body outlives the parse, and maxBodySize keeps its size within int.
    return json::fromByteArray(QByteArray::fromRawData(request.body.data(), static_cast<int>(request.body.size())));
}

QJsonObject HttpServer::convertRequestParamsToJson(const Request& request)
{
    if (request.params.empty()) {
        return {};
    }
    // The parameter map is converted to a JSON value and read as an object.
    return json::toValue(request.params).toObject();
}

void HttpServer::setContent(Response& response, const QJsonObject& content)
{
    // The object is turned into JSON text once and handed to the overload that moves it into the
    // body.
    setContent(response, json::toJsonText(content));
}

void HttpServer::setContent(Response& response, json::JsonText content)
{
    // What set_content does, without copying a reply of several MiB once more.
    response.body = std::move(content.text);
    // Erasing first leaves a single Content-Type, since set_header adds a value instead of
    // replacing one.
    response.headers.erase("Content-Type");
    response.set_header("Content-Type", jsonContentType);
}

void HttpServer::setContent(Response& response, const std::string& content)
{
    // Results held as std::string go out as plain text.
    response.set_content(content, textContentType);
}

} // namespace http
