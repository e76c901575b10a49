#pragma once

#include "httpconnector/AuthenticateMethod.h"
#include "httpconnector/AuthorizeMethod.h"
#include "httpconnector/HttpException.h"

#include <QMap>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace authtest {

/// Grants the groups that its table holds for a token, nothing for any other. The token
/// "throwing" makes it fail as a broken token store would.
class TableAuthoriser : public http::AuthorizeMethod
{
public:
    explicit TableAuthoriser(QMap<QString, http::Permissions> table = {})
        : m_table(std::move(table))
    {
    }

    http::Permissions getPermissions(const QString& accessToken) override
    {
        ++calls;
        if (accessToken == "throwing") {
            throw std::runtime_error("token store unavailable");
        }
        return m_table.value(accessToken);
    }

    std::atomic<int> calls{0};

private:
    const QMap<QString, http::Permissions> m_table; ///< read-only: safe from several workers
};

/// Logs "alice" in with "pa55-word-secret" and renews the refresh token it gave last; refuses
/// the rest as an application would. Logins named "forbidden", "status-only" and "plain" fail
/// with a status and message, with a status only, and with a plain std::exception.
class RecordingAuthenticator : public http::AuthenticateMethod
{
public:
    static constexpr const char* password = "pa55-word-secret";

    http::AuthTokens loginWithCredentials(const http::Credentials& credentials) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        credentialCalls.append(credentials.login + "|" + credentials.password);
        if (credentials.login == "forbidden") {
            BOOST_THROW_EXCEPTION(exception::http::responseError(http::HttpCode::Forbidden, "Login refused"));
        }
        if (credentials.login == "status-only") {
            BOOST_THROW_EXCEPTION(exception::http::Exception()
                                  << exception::http::ResponseStatus(http::HttpCode::Forbidden));
        }
        if (credentials.login == "plain") {
            throw std::runtime_error("user store unavailable");
        }
        if (credentials.login != "alice" || credentials.password != password) {
            BOOST_THROW_EXCEPTION(
                exception::http::responseError(http::HttpCode::Unauthorized, "Wrong login or password"));
        }
        return issue();
    }

    http::AuthTokens loginWithToken(const QString& token) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tokenCalls.append(token);
        if (token.isEmpty() || token != issued.refreshToken.value) {
            BOOST_THROW_EXCEPTION(exception::http::responseError(http::HttpCode::Unauthorized, "Token is not valid"));
        }
        return issue();
    }

    /// Guarded by the test's sequence: read only while no login is in flight.
    QStringList credentialCalls;
    QStringList tokenCalls;
    http::AuthTokens issued;

private:
    http::AuthTokens issue()
    {
        using namespace std::chrono_literals;
        issued = {http::Token::generate(60s), http::Token::generate(3600s)};
        return issued;
    }

    std::mutex m_mutex;
};

} // namespace authtest
