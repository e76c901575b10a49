/*
 * Drives an AuthHttpServer over loopback sockets, with raw HTTP text and with the library client,
 * and checks the login route's statuses, bodies and log lines. The server's doubles are a
 * recording authenticator and an authoriser with an empty table. The fixture builds the server
 * through LoopbackServer's factory and adds one guarded and one open POST route. Each helper opens
 * a new connection for its one request. Tests read the authenticator's issued tokens and call
 * lists between requests, so each read must wait until the reply before it has arrived.
 */
#include "AuthTestDoubles.h"
#include "LogCapture.h"
#include "LoopbackServer.h"

#include "exception/DuplicateEntity.h"
#include "httpconnector/AuthHttpServer.h"
#include "httpconnector/AuthUtils.h"
#include "json/JsonIo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using appkit::logger::SeverityLevel;
using http::HttpMethod;
using http::HttpServer;
using http::Permissions;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::RawConnection;
using testsupport::rawRequest;

namespace {

// Base64 of the raw text, kept apart from the header so the log test can also search for the
// encoded form.
std::string basicText(const std::string& loginAndPassword)
{
    return QByteArray::fromStdString(loginAndPassword).toBase64().toStdString();
}

std::string basicHeader(const std::string& loginAndPassword)
{
    return "Authorization: Basic " + basicText(loginAndPassword) + "\r\n";
}

std::string bearerHeader(const QString& token)
{
    return "Authorization: Bearer " + token.toStdString() + "\r\n";
}

/// A login server whose authoriser accepts no token, with a guarded and an open route.
class AuthHttpServerTest : public ::testing::Test
{
protected:
    static void addRoutes(HttpServer& server)
    {
        // Both routes give the same JSON and differ only in permissions: "guarded" gets addRoute's
        // default, and "open" is marked UNAUTHORIZED so it runs without a token.
        const HttpServer::NoneToJsonHandler ok = []() { return QJsonObject{{"ok", true}}; };
        server.addRoute(HttpMethod::POST, "guarded", ok);
        server.addRoute(http::HttpRoute{HttpMethod::POST, "open", {{Permissions::UNAUTHORIZED}}}, ok);
    }

    /// The login as the next request on a connection of its own; no body, its length declared.
    testsupport::RawReply login(const std::string& headerLines, const std::string& path = "/api/v1/login")
    {
        // A new connection for each call means one case's reply is never read as another's.
        RawConnection connection(m_loopback.port());
        connection.send(rawRequest("POST", path, headerLines, ""));
        return connection.readReply();
    }

    testsupport::RawReply post(const std::string& route, const std::string& headerLines)
    {
        RawConnection connection(m_loopback.port());
        connection.send(rawRequest("POST", "/api/v1/" + route, headerLines, ""));
        return connection.readReply();
    }

    LogCapture m_log;
    authtest::RecordingAuthenticator m_authenticator;
    authtest::TableAuthoriser m_acceptsNothing;
    // The factory hands the server raw pointers to the fixture's doubles, so they must outlive it.
    // m_loopback is declared last, so it is destroyed first, while the doubles still exist.
    LoopbackServer m_loopback{[this](const http::ConnectionSettings& settings) -> std::unique_ptr<HttpServer> {
                                  return std::make_unique<http::AuthHttpServer>(settings, &m_authenticator,
                                                                                &m_acceptsNothing, nullptr);
                              },
                              addRoutes};
};

} // namespace

TEST_F(AuthHttpServerTest, AnswersEachFailureWithItsStatusAndShortMessage)
{
    struct Case
    {
        const char* name;
        std::string headers;
        int status;
        const char* body;
        bool reachesAuthenticator;
    };
    // Header and Basic-parameter errors are refused before the authenticator runs, so their call
    // count stays flat. A status without a message still gives 403 but with the generic text, and
    // a plain std::exception becomes 500.
    const Case cases[] = {
        {"no header", "", 401, "Authorization needed", false},
        {"scheme alone", "Authorization: Basic\r\n", 400, "Auth header not complete", false},
        {"three pieces", "Authorization: Bearer a b\r\n", 400, "Auth header not complete", false},
        {"other scheme", "Authorization: Digest abc\r\n", 406, "Auth type not supported", false},
        {"colon in the password", basicHeader("alice:pa55:word"), 400, "Basic auth parameters not complete", false},
        {"wrong password", basicHeader("alice:wrong"), 401, "Wrong login or password", true},
        {"status and message", basicHeader("forbidden:x"), 403, "Login refused", true},
        {"status only", basicHeader("status-only:x"), 403, "Internal server error", true},
        {"plain std::exception", basicHeader("plain:x"), 500, "Internal server error", true},
        {"unknown refresh token", bearerHeader("stale"), 401, "Token is not valid", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts span both lists because Bearer rows reach loginWithToken and Basic rows
        // loginWithCredentials; for the stale token the sum goes from n to n+1.
        const int callsBefore = m_authenticator.credentialCalls.size() + m_authenticator.tokenCalls.size();
        const auto reply = login(c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), "text/plain");
        // Every refusal is also logged at Warning as the status and the same short text.
        EXPECT_TRUE(m_log.contains(SeverityLevel::Warning,
                                   "Auth exception with code " + std::to_string(c.status) + ": " + c.body));
        const int calls = m_authenticator.credentialCalls.size() + m_authenticator.tokenCalls.size();
        EXPECT_EQ(calls, callsBefore + (c.reachesAuthenticator ? 1 : 0));
    }
}

TEST_F(AuthHttpServerTest, BasicLoginGivesTokensThatReadBack)
{
    RawConnection connection(m_loopback.port());
    connection.send(rawRequest("POST", "/api/v1/login", basicHeader("alice:pa55-word-secret"), ""));
    const auto reply = connection.readReply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(m_authenticator.credentialCalls, QStringList{"alice|pa55-word-secret"});
    EXPECT_TRUE(m_authenticator.tokenCalls.isEmpty());

    const http::AuthTokens& issued = m_authenticator.issued;
    // The body must match the compact JSON of the issued tokens byte for byte, not only in
    // content.
    EXPECT_EQ(QByteArray::fromStdString(reply.body),
              json::toByteArray(json::toValue(issued).toObject(), QJsonDocument::Compact));
    const http::AuthTokens read = http::parseAuthResponseBody(QByteArray::fromStdString(reply.body));
    EXPECT_EQ(read.accessToken.value, issued.accessToken.value);
    EXPECT_EQ(read.refreshToken.value, issued.refreshToken.value);
    // Flooring to seconds shows that the read-back expiration keeps only whole seconds, so the
    // generated point's sub-second part is lost.
    EXPECT_EQ(read.accessToken.expirationPoint,
              std::chrono::floor<std::chrono::seconds>(issued.accessToken.expirationPoint));
    EXPECT_EQ(read.refreshToken.expirationPoint,
              std::chrono::floor<std::chrono::seconds>(issued.refreshToken.expirationPoint));

    // The Info line names the client by address and by its ephemeral port, taken from the
    // connection's local side.
    EXPECT_TRUE(m_log.contains(SeverityLevel::Info,
                               "Authentication request from 127.0.0.1:" + std::to_string(connection.localPort())));
}

/// What `curl -u login:password -X POST .../api/v1/login` sends: no body and no length.
TEST_F(AuthHttpServerTest, LoginWithoutBodyOrLength)
{
    RawConnection connection(m_loopback.port());
    // Written by hand so that no Content-Length line appears at all.
    connection.send("POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basicHeader("alice:pa55-word-secret")
                    + "\r\n");
    const auto reply = connection.readReply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(m_authenticator.credentialCalls, QStringList{"alice|pa55-word-secret"});
}

TEST_F(AuthHttpServerTest, BearerLoginPassesTheExactToken)
{
    ASSERT_EQ(login(basicHeader("alice:pa55-word-secret")).status, 200);
    const QString refresh = m_authenticator.issued.refreshToken.value;
    // Extra spaces around the scheme and a trailing space are trimmed away, so loginWithToken
    // receives exactly the refresh token.
    const auto reply = login("Authorization:   Bearer  " + refresh.toStdString() + " \r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(m_authenticator.tokenCalls, QStringList{refresh});
    // The renewal goes through loginWithToken alone; the credential count stays at the first
    // login's 1.
    EXPECT_EQ(m_authenticator.credentialCalls.size(), 1);
}

TEST_F(AuthHttpServerTest, NeverReadsTheBodyQueryOrContentTypeButBoundsTheBody)
{
    RawConnection connection(m_loopback.port());
    // The query, the content type and a body that is not JSON do not disturb a Basic login.
    connection.send(rawRequest("POST", "/api/v1/login?login=x",
                               basicHeader("alice:pa55-word-secret") + "Content-Type: text/plain\r\n", "not json"));
    EXPECT_EQ(connection.readReply().status, 200);

    RawConnection oversized(m_loopback.port());
    // The head declares one byte past maxBodySize but sends no body, so the 413 comes from the
    // declared length alone. The count of 1 shows this login never reached the authenticator.
    oversized.send("POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basicHeader("alice:pa55-word-secret")
                   + "Content-Length: " + std::to_string(HttpServer::maxBodySize + 1) + "\r\n\r\n");
    EXPECT_EQ(oversized.readReply().status, 413);
    EXPECT_EQ(m_authenticator.credentialCalls.size(), 1);
}

TEST_F(AuthHttpServerTest, TheLibraryClientLogsInWithEitherScheme)
{
    auto client = m_loopback.client();
    client.set_basic_auth("alice", "pa55-word-secret");
    const auto basic = client.Post("/api/v1/login");
    ASSERT_TRUE(basic);
    ASSERT_EQ(basic->status, 200) << basic->body;

    auto renewing = m_loopback.client();
    // Reuses the refresh token issued by the first client's login.
    renewing.set_bearer_token_auth(m_authenticator.issued.refreshToken.value.toStdString());
    const auto bearer = renewing.Post("/api/v1/login");
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->status, 200) << bearer->body;
}

TEST_F(AuthHttpServerTest, LoginAnswersWhileTheAuthoriserAcceptsNothing)
{
    ASSERT_EQ(login(basicHeader("alice:pa55-word-secret")).status, 200);
    // The authoriser's table is empty, so even a just-issued access token is refused. Login needs
    // no authoriser call, and the open route skips it, so calls == 1 counts only this request.
    const auto guarded = post("guarded", bearerHeader(m_authenticator.issued.accessToken.value));
    EXPECT_EQ(guarded.status, 401);
    EXPECT_NE(guarded.body.find("Token is not valid"), std::string::npos) << guarded.body;
    EXPECT_EQ(post("open", "").status, 200);
    EXPECT_EQ(m_acceptsNothing.calls, 1);
}

TEST_F(AuthHttpServerTest, RegistersTheLoginRouteOnce)
{
    HttpServer& server = m_loopback.server();
    // The key carries empty permissions yet still finds the stored route, so the lookup does not
    // compare permissions.
    const auto login = server.routes().find(http::HttpRoute{HttpMethod::POST, "login", {}});
    ASSERT_NE(login, server.routes().end());
    EXPECT_TRUE(login->permissions.unauthorized());
    EXPECT_TRUE(m_log.contains(SeverityLevel::Debug, "Registered route login"));
    EXPECT_THROW(server.addRoute(HttpMethod::POST, "login", []() { return QJsonObject(); }),
                 exception::DuplicateEntity);
    // A deeper path does not match the login route and gets 404.
    EXPECT_EQ(this->login("", "/api/v1/login/x").status, 404);
}

TEST_F(AuthHttpServerTest, SecretsNeverReachTheLog)
{
    const std::string password = "pa55-word-secret";
    const std::string wrongPassword = "wr0ng-pa55-secret";
    const std::string basic = basicHeader("alice:" + password);
    const std::string wrongBasic = basicHeader("alice:" + wrongPassword);
    // Replies are kept in request order, so their indexes below follow the calls beneath.
    std::vector<std::string> replies;
    const auto keep = [&replies](const testsupport::RawReply& reply) {
        replies.push_back(reply.body);
        return reply.status;
    };

    EXPECT_EQ(keep(login(wrongBasic)), 401);
    ASSERT_EQ(keep(login(basic)), 200);
    const http::AuthTokens first = m_authenticator.issued;
    ASSERT_EQ(keep(login(bearerHeader(first.refreshToken.value))), 200);
    const http::AuthTokens second = m_authenticator.issued;
    // The renewal replaced issued, so the first refresh token no longer matches and is refused.
    EXPECT_EQ(keep(login(bearerHeader(first.refreshToken.value))), 401);
    EXPECT_EQ(keep(post("guarded", bearerHeader(second.accessToken.value))), 401);
    // A Basic header on a guarded route is answered 406.
    EXPECT_EQ(keep(post("guarded", basic)), 406);

    const std::vector<std::string> secrets{
        password,
        wrongPassword,
        basicText("alice:" + password),
        basicText("alice:" + wrongPassword),
        first.accessToken.value.toStdString(),
        first.refreshToken.value.toStdString(),
        second.accessToken.value.toStdString(),
        second.refreshToken.value.toStdString(),
    };
    const auto records = m_log.records();
    ASSERT_FALSE(records.empty());
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        for (const auto& record : records) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
        // Refusals name the failure; the one success carries the tokens it gives out.
        for (std::size_t index = 0; index < replies.size(); ++index) {
            // Indexes 1 and 2 are the Basic login and the first renewal, whose bodies hold tokens.
            if (index != 1 && index != 2) {
                EXPECT_EQ(replies[index].find(secret), std::string::npos) << replies[index];
            }
        }
    }
    for (const auto& record : records) {
        // No raw header line may appear in any log record, whatever its value.
        EXPECT_EQ(record.message.find("Authorization:"), std::string::npos) << record.message;
    }
}
