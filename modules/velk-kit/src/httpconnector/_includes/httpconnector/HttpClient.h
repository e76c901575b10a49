#pragma once

#include "httpconnector/Call.h"
#include "httpconnector/ConnectionSettings.h"
#include "httpconnector/HttpMethod.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QThreadPool;

namespace httplib {
class Client;
class Result;
enum class Error;
} // namespace httplib

namespace http {

/// Sends JSON requests to one HTTP service, at resolvePath(1, name) on the host and port of
/// its settings, and reports each outcome through an http::Call:
///
///     client.httpPost("info", {}).onSuccess(handleInfo).onError(handleError).run();
///
/// The calls run on the client's own thread pool and share one connection object (TCP_NODELAY,
/// no redirects), which keeps the connection open between calls that follow within half a
/// second. A GET, PUT or DELETE whose kept connection the server ends before the whole reply
/// came, and before the read or write time-out, is sent once more on a new connection: the
/// server's keep-alive time-out ran out as the request reached it. A POST is never sent twice.
/// Their callbacks run in the owner thread, whose event loop must run.
///
/// Threads: the owner thread (the one that created the client) calls every public operation
/// and the destructor; pool threads run the calls. No operation blocks the owner thread on the
/// network except setSettings (for the calls running at that moment) and the destructor (for
/// the queued and running calls).
class HttpClient : public QObject
{
    Q_OBJECT
    friend class Call;

public:
    /// Query parameters of a GET call, name to value, both UTF-8.
    using HttpParams = std::multimap<std::string, std::string>;

    /// At most maxThreadsCount calls are in progress at once; the others wait in the pool.
    HttpClient(const ConnectionSettings& settings, int maxThreadsCount, QObject* parent = nullptr);
    /// Waits until every call already queued or running has ended (queued calls still run);
    /// their callbacks no longer run.
    ~HttpClient() override;

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// A new call, not started; it stays a Qt child of the client.
    Call& httpGet(QString path, QJsonObject body);
    Call& httpPost(QString path, QJsonObject body);
    Call& httpPut(QString path, QJsonObject body);
    Call& httpDelete(QString path, QJsonObject body);

    /// Drops the calls not yet started (they never signal), waits for the running ones, then
    /// connects anew to the new host and port: no token, the connection time-out of 3 s and
    /// the library's read and write time-outs.
    void setSettings(const ConnectionSettings& settings);

    /// Sent as "Authorization: Bearer <token>" (the token as Latin-1) by every request that
    /// starts afterwards; an empty token sends no such header. A token holding CR, LF or NUL
    /// would inject headers: it throws exception::InvalidValue and the token in force stays.
    void setAuthToken(const QString& token);

    /// For the requests that start afterwards, until the next setSettings. The library keeps
    /// whole seconds and the rest in microseconds (1500 ms: 1 s and 500000 µs).
    void setReadTimeout(std::chrono::milliseconds timeout);
    void setWriteTimeout(std::chrono::milliseconds timeout);
    void setConnectionTimeout(std::chrono::milliseconds timeout);

    const ConnectionSettings& networkSettings() const;

protected:
    /// Logs the request and queues it on the pool. Reached through Call::run.
    virtual void run(Call* call);

private:
    /// What the setters ask of the connection object; applied by the next request that starts.
    struct ConnectionOptions
    {
        std::chrono::milliseconds connectionTimeout{std::chrono::seconds(3)};
        /// Unset: the library's default.
        std::optional<std::chrono::milliseconds> readTimeout;
        std::optional<std::chrono::milliseconds> writeTimeout;
        std::string token;
    };

    Call& create(HttpMethod::Value method, QString path, QJsonObject body);

    /// The call's task, on a pool thread.
    void runCall(Call* call, const QString& path);
    /// Sends one request through the shared connection object, and once more where the server
    /// ended a kept connection under it.
    httplib::Result makeCall(HttpMethod::Value method, const char* path, const QJsonObject& body);
    /// Under m_requestMutex: one request as the library sends it.
    httplib::Result send(HttpMethod::Value method, const char* path, const HttpParams& params,
                         const std::string& content);
    /// Under m_requestMutex: whether a transport failure after elapsed came from the server's
    /// end of the connection rather than from a time-out.
    bool endedByTheServer(httplib::Error error, std::chrono::steady_clock::duration elapsed) const;
    void handleResult(const httplib::Result& result, Call* call, const QString& path);

    void changeOptions(const std::function<void(ConnectionOptions&)>& change);
    /// Under m_requestMutex: the pending options reach the connection object, and an idle
    /// connection that the server may be closing right now is not reused. Whether the request
    /// goes out on a kept connection.
    bool prepareConnection();

    static std::unique_ptr<httplib::Client> makeConnection(const ConnectionSettings& settings);
    static std::string toHttpBody(const QJsonObject& body);
    static std::string bodyToLog(const QJsonObject& body);
    static HttpParams toHttpParams(const QJsonObject& body);

    /// Replaced only while no call runs (setSettings, after waiting).
    std::unique_ptr<httplib::Client> m_client;
    QThreadPool* m_pool;
    /// Owner thread only.
    ConnectionSettings m_settings;

    /// Held by a task for its whole request: the library's setters are not safe beside a
    /// running request. Guards m_client's use, m_lastExchange.
    std::mutex m_requestMutex;
    /// When the last request on the connection ended.
    std::chrono::steady_clock::time_point m_lastExchange;
    /// The read and write time-outs in force on m_client.
    std::chrono::milliseconds m_readTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds m_writeTimeout{std::chrono::seconds(5)};

    /// Guards m_options and m_optionsChanged; held briefly, never across a request.
    std::mutex m_optionsMutex;
    ConnectionOptions m_options;
    bool m_optionsChanged = false;
};

/// The text of a cpp-httplib transport error number ("Connection error" for 2); "Unknown error"
/// for numbers without a text of their own.
QString errorToString(int errorCode);

} // namespace http
