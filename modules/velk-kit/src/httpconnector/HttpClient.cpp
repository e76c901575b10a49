#include "httpconnector/HttpClient.h"

#include "exception/ErrorInfo.h"
#include "exception/InvalidValue.h"
#include "httpconnector/AuthUtils.h"
#include "httpconnector/Definitions.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/HttpRoute.h"
#include "httpconnector/Httplib.h"
#include "json/JsonIo.h"
#include "json/JsonParser.h"
#include "log/Log2.h"
#include "qt/Strings.h"

#include <gsl/util>

#include <QByteArray>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <poll.h>

namespace http {

namespace {

constexpr int apiVersion = 1;
const std::string jsonContentType = "application/json";
const std::string textContentType = "text/plain";
const char* const contentTypeHeader = "Content-Type";
constexpr int okStatus = static_cast<int>(HttpCode::Ok);
/// The code of a call that an exception ended.
constexpr int exceptionCode = static_cast<int>(HttpCode::InternalServerError);
constexpr std::size_t maxLoggedBody = 1024;

/// A server closes a connection that has been idle for its keep-alive time-out (5 s for
/// cpp-httplib's, 1 s for the shortest settings in use), and a request sent just then fails in
/// transport. The client's idle time starts when it has read a reply, a little after the
/// server's: a connection idle for longer than this is not reused, which leaves half a second
/// of margin against a 1 s time-out. The next request connects anew.
constexpr auto maxIdleReuse = std::chrono::milliseconds(500);
/// The library's own read and write time-outs, in force until a setter changes them.
constexpr auto libraryTimeout = std::chrono::seconds(5);

bool isSent(HttpMethod::Value method)
{
    return method == HttpMethod::PUT || method == HttpMethod::GET || method == HttpMethod::POST
           || method == HttpMethod::DELETE;
}

/// Sending these twice leaves the server as sending them once; a POST may not be repeated.
bool isIdempotent(HttpMethod::Value method)
{
    return method == HttpMethod::PUT || method == HttpMethod::GET || method == HttpMethod::DELETE;
}

/// Whether a kept connection shows no sign of its end: nothing to read on it, neither the
/// server's closing (end of file, reset) nor stray bytes that no request asked for.
bool isQuiet(int socket)
{
    pollfd watched{socket, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 0;
}

} // namespace

QString errorToString(int errorCode)
{
    switch (static_cast<httplib::Error>(errorCode)) {
    case httplib::Error::Success:
        return QStringLiteral("No error");
    case httplib::Error::Connection:
        return QStringLiteral("Connection error");
    case httplib::Error::BindIPAddress:
        return QStringLiteral("Bind IP address error");
    case httplib::Error::Read:
        return QStringLiteral("Read error");
    case httplib::Error::Write:
        return QStringLiteral("Write error");
    case httplib::Error::ExceedRedirectCount:
        return QStringLiteral("Redirect count exceeded");
    case httplib::Error::Canceled:
        return QStringLiteral("Call cancelled");
    case httplib::Error::SSLConnection:
        return QStringLiteral("SSL connection error");
    case httplib::Error::SSLLoadingCerts:
        return QStringLiteral("SSL certificate loading error");
    case httplib::Error::SSLServerVerification:
        return QStringLiteral("SSL server verification error");
    default:
        // Unknown, and the numbers added after the texts were fixed (ConnectionTimeout among them).
        return QStringLiteral("Unknown error");
    }
}

HttpClient::HttpClient(const ConnectionSettings& settings, int maxThreadsCount, QObject* parent)
    : QObject(parent)
    , m_client(makeConnection(settings))
    , m_pool(new QThreadPool(this))
    , m_settings(settings)
{
    m_pool->setMaxThreadCount(maxThreadsCount);
}

HttpClient::~HttpClient()
{
    // Queued calls still run; the calls and their pending callbacks go with the Qt children.
    m_pool->waitForDone();
    m_client.reset();
}

Call& HttpClient::httpGet(QString path, QJsonObject body)
{
    return create(HttpMethod::GET, std::move(path), std::move(body));
}

Call& HttpClient::httpPost(QString path, QJsonObject body)
{
    return create(HttpMethod::POST, std::move(path), std::move(body));
}

Call& HttpClient::httpPut(QString path, QJsonObject body)
{
    return create(HttpMethod::PUT, std::move(path), std::move(body));
}

Call& HttpClient::httpDelete(QString path, QJsonObject body)
{
    return create(HttpMethod::DELETE, std::move(path), std::move(body));
}

Call& HttpClient::create(HttpMethod::Value method, QString path, QJsonObject body)
{
    return *new Call(method, std::move(path), std::move(body), this);
}

void HttpClient::setSettings(const ConnectionSettings& settings)
{
    // The dropped tasks are deleted unrun; their calls stay children of the client.
    m_pool->clear();
    m_pool->waitForDone();
    m_settings = settings;
    {
        const std::lock_guard<std::mutex> lock(m_requestMutex);
        m_client = makeConnection(settings);
        m_lastExchange = {};
        m_readTimeout = libraryTimeout;
        m_writeTimeout = libraryTimeout;
    }
    const std::lock_guard<std::mutex> lock(m_optionsMutex);
    m_options = ConnectionOptions();
    m_optionsChanged = false;
}

void HttpClient::setAuthToken(const QString& token)
{
    if (breaksHeaderLine(token)) {
        BOOST_THROW_EXCEPTION(exception::InvalidValue()
                              << exception::ExceptionInfo("a bearer token may not hold CR, LF or NUL"));
    }
    changeOptions([value = token.toLatin1().toStdString()](ConnectionOptions& options) { options.token = value; });
}

void HttpClient::setReadTimeout(std::chrono::milliseconds timeout)
{
    changeOptions([timeout](ConnectionOptions& options) { options.readTimeout = timeout; });
}

void HttpClient::setWriteTimeout(std::chrono::milliseconds timeout)
{
    changeOptions([timeout](ConnectionOptions& options) { options.writeTimeout = timeout; });
}

void HttpClient::setConnectionTimeout(std::chrono::milliseconds timeout)
{
    changeOptions([timeout](ConnectionOptions& options) { options.connectionTimeout = timeout; });
}

const ConnectionSettings& HttpClient::networkSettings() const
{
    return m_settings;
}

/// Runs in the owner thread.
void HttpClient::run(Call* call)
{
    const QString path = call->path(apiVersion);
    LOG_DEBUG << "Running request " << HttpMethod::toString(call->method()) << " " << m_settings.host << ":"
              << m_settings.port << path << " with body: \n"
              << bodyToLog(call->body());
    // The destructor waits for the pool, so the task never outlives the client.
    QtConcurrent::run(m_pool, [client = this, call, path]() { client->runCall(call, path); });
}

/// Runs on a pool thread.
void HttpClient::runCall(Call* call, const QString& path)
{
    // However the task ends, the call goes once its last signal is out.
    const auto deleteCall = gsl::finally([call]() { call->deleteLater(); });
    try {
        const std::string target = strings::toUtf8(path);
        const httplib::Result result = makeCall(call->method(), target.c_str(), call->body());
        if (result.error() != httplib::Error::Success) {
            const int code = static_cast<int>(result.error());
            const QString text = errorToString(code);
            call->setFailed(code, text);
            LOG_WARNING << "Request " << path << " is failed with a code = " << code << ": " << text;
            return;
        }
        handleResult(result, call, path);
    } catch (const std::exception& error) {
        const std::string text = error.what();
        call->setFailed(exceptionCode, strings::fromUtf8(text));
        LOG_WARNING << "Request " << path << " failed with a code = " << exceptionCode << " " << text;
    } catch (...) {
        // Not an error of this system: the call ends without a signal.
    }
}

/// Runs on a pool thread.
httplib::Result HttpClient::makeCall(HttpMethod::Value method, const char* path, const QJsonObject& body)
{
    if (!isSent(method)) {
        BOOST_THROW_EXCEPTION(exception::http::UnsupportedMethod());
    }
    // Built before the request starts: a GET object that is not flat throws, sending nothing.
    const HttpParams params = method == HttpMethod::GET ? toHttpParams(body) : HttpParams();
    const std::string content = method == HttpMethod::GET ? std::string() : toHttpBody(body);

    const std::lock_guard<std::mutex> lock(m_requestMutex);
    const bool reused = prepareConnection();
    const auto exchanged = gsl::finally([this]() { m_lastExchange = std::chrono::steady_clock::now(); });
    const auto started = std::chrono::steady_clock::now();
    httplib::Result result = send(method, path, params, content);
    if (reused && isIdempotent(method)
        && endedByTheServer(result.error(), std::chrono::steady_clock::now() - started)) {
        // The server closed the kept connection as the request reached it (its keep-alive
        // time-out ran out meanwhile): the request is sent once more, on a new connection.
        LOG_DEBUG << "Request " << path << " sent again on a new connection after "
                  << errorToString(static_cast<int>(result.error())) << " on the kept one";
        m_client->stop();
        result = send(method, path, params, content);
    }
    return result;
}

/// Runs on a pool thread, under m_requestMutex.
httplib::Result HttpClient::send(HttpMethod::Value method, const char* path, const HttpParams& params,
                                 const std::string& content)
{
    switch (method) {
    case HttpMethod::PUT:
        return m_client->Put(path, content, jsonContentType);
    case HttpMethod::GET:
        return m_client->Get(path, params, httplib::Headers());
    case HttpMethod::POST:
        return m_client->Post(path, content, jsonContentType);
    default:
        return m_client->Delete(path, content, jsonContentType);
    }
}

bool HttpClient::endedByTheServer(httplib::Error error, std::chrono::steady_clock::duration elapsed) const
{
    // A failure that came before the time-out of its phase was no time-out: the server ended
    // the connection before its reply was whole (the library cannot tell whether any of it came;
    // for an idempotent request either may be sent again). A slow server is never asked twice.
    return (error == httplib::Error::Read && elapsed < m_readTimeout)
           || (error == httplib::Error::Write && elapsed < m_writeTimeout);
}

bool HttpClient::prepareConnection()
{
    std::optional<ConnectionOptions> options;
    {
        const std::lock_guard<std::mutex> lock(m_optionsMutex);
        if (m_optionsChanged) {
            options = m_options;
            m_optionsChanged = false;
        }
    }
    if (options) {
        m_client->set_connection_timeout(options->connectionTimeout);
        if (options->readTimeout) {
            m_client->set_read_timeout(*options->readTimeout);
            m_readTimeout = *options->readTimeout;
        }
        if (options->writeTimeout) {
            m_client->set_write_timeout(*options->writeTimeout);
            m_writeTimeout = *options->writeTimeout;
        }
        m_client->set_bearer_token_auth(options->token);
    }
    if (!m_client->is_socket_open()) {
        return false;
    }
    if (std::chrono::steady_clock::now() - m_lastExchange > maxIdleReuse || !isQuiet(m_client->socket())) {
        // Closes the idle connection.
        m_client->stop();
        return false;
    }
    return true;
}

/// Runs on a pool thread.
void HttpClient::handleResult(const httplib::Result& result, Call* call, const QString& path)
{
    const httplib::Response& response = result.value();
    if (response.status != okStatus) {
        const QString text = strings::fromUtf8(response.body);
        call->setFailed(response.status, text);
        LOG_WARNING << "Request " << path << " is failed with a code = " << response.status << " " << text;
        return;
    }
    if (!response.has_header(contentTypeHeader)) {
        LOG_WARNING << "Result from " << path << " doesn't has header with '" << contentTypeHeader << "' ";
    }
    // The first value, compared whole: a charset parameter makes it another type.
    const std::string contentType = response.get_header_value(contentTypeHeader);
    if (contentType == textContentType) {
        call->setSuccess(response.body);
    } else if (contentType == jsonContentType) {
        call->setSuccess(response.body.empty() ? QJsonObject()
                                               : json::fromByteArray(QByteArray::fromRawData(
                                                   response.body.data(), static_cast<int>(response.body.size()))));
    } else {
        LOG_WARNING << "Unknow " << contentTypeHeader << " value:" << contentType;
        call->setSuccess(response.body);
    }
}

void HttpClient::changeOptions(const std::function<void(ConnectionOptions&)>& change)
{
    const std::lock_guard<std::mutex> lock(m_optionsMutex);
    change(m_options);
    m_optionsChanged = true;
}

std::unique_ptr<httplib::Client> HttpClient::makeConnection(const ConnectionSettings& settings)
{
    auto client = std::make_unique<httplib::Client>(strings::toUtf8(settings.host), settings.port);
    client->set_connection_timeout(ConnectionOptions().connectionTimeout);
    // Without TCP_NODELAY the headers and the body, written separately, wait on Nagle's
    // algorithm: tens of milliseconds per request.
    client->set_tcp_nodelay(true);
    client->set_keep_alive(true);
    // Redirects stay off (the library's default): a token is never sent to another host.
    return client;
}

std::string HttpClient::toHttpBody(const QJsonObject& body)
{
    return body.isEmpty() ? std::string() : json::toByteArray(body).toStdString();
}

std::string HttpClient::bodyToLog(const QJsonObject& body)
{
    std::string text = toHttpBody(body);
    if (text.size() > maxLoggedBody) {
        text.resize(maxLoggedBody);
        text += "\n...";
    }
    return text;
}

HttpClient::HttpParams HttpClient::toHttpParams(const QJsonObject& body)
{
    return json::fromValue<HttpParams>(body);
}

} // namespace http
