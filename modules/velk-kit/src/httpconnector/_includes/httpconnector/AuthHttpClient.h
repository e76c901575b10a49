#pragma once

#include "httpconnector/AuthTokens.h"
#include "httpconnector/ConnectionSettings.h"
#include "httpconnector/Credentials.h"
#include "httpconnector/Token.h"

#include <QObject>

#include <memory>
#include <mutex>

namespace httplib {
class Client;
class Result;
} // namespace httplib

namespace http {

/// Logs in to a login server (AuthHttpServer): POST resolvePath(1, "login") with Basic
/// credentials (UTF-8, as the server reads them) when the token given is empty, else with the
/// token as Bearer. Each call runs on the process-wide thread pool and ends in exactly one
/// signal, emitted on that pool thread: authenticated with the reply's tokens, or
/// authenticationFailed after one Warning record. Neither a password nor a token is logged.
///
/// Any thread may call any member. The destructor waits for the logins in flight; a slot
/// connected directly may destroy the client (the login that called it is not waited for).
class AuthHttpClient : public QObject
{
    Q_OBJECT

public:
    AuthHttpClient(const ConnectionSettings& connectionSettings, const Credentials& credentials, QObject* parent);
    ~AuthHttpClient() override;

    AuthHttpClient(const AuthHttpClient&) = delete;
    AuthHttpClient& operator=(const AuthHttpClient&) = delete;

    /// Starts one login and returns at once. An empty token value logs in with the credentials;
    /// otherwise the token is sent whatever its expiration point. Calls are neither merged nor
    /// ordered: each gives its own signal.
    void authenticate(const Token& refreshToken);

    /// Read by each login once, when it connects.
    void setConnectionSettings(const ConnectionSettings& connectionSettings);
    ConnectionSettings connectionSettings() const;
    void setCredentials(const Credentials& credentials);
    Credentials credentials() const;

Q_SIGNALS:
    void authenticated(http::AuthTokens tokens);
    void authenticationFailed();

private:
    struct Tasks;

    /// Runs on a pool thread; emits exactly one signal.
    void login(const Token& refreshToken);
    /// A client for one request: 3 s to connect, TCP_NODELAY, the authorization chosen by the token.
    httplib::Client createConnection(const Token& refreshToken) const;
    /// Throws exception::http::Exception unless the request got 200 with "application/json".
    static void checkResult(const httplib::Result& result);

    /// Guards m_connectionSettings and m_credentials.
    mutable std::mutex m_mutex;
    ConnectionSettings m_connectionSettings;
    Credentials m_credentials;
    /// Shared with the logins in flight, so that each can end after this object has gone.
    std::shared_ptr<Tasks> m_tasks;
};

} // namespace http
