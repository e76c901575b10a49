/*
 * Drives a loopback HttpServer with raw HTTP requests to check how it authorises routes. Each
 * route names the groups it accepts, a TableAuthoriser maps two bearer tokens to groups, and a
 * shared counter shows whether the handler ran. Each request opens its own connection. The tests
 * cover malformed and refused Authorization headers, routes open to unauthorised callers, an
 * authoriser failure, and the order of authorisation against content checks.
 */
#include "AuthTestDoubles.h"
#include "LoopbackServer.h"

#include "httpconnector/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using http::HttpMethod;
using http::HttpServer;
using http::Permissions;
using testsupport::LoopbackServer;
using testsupport::RawConnection;
using testsupport::rawRequest;

namespace {

/// Routes with every kind of permissions behind an authoriser that knows two tokens.
class HttpServerAuthorize : public ::testing::Test
{
protected:
    void addRoutes(HttpServer& server)
    {
        // Every route shares this handler. It counts runs through a pointer to the atomic, so a
        // test can tell a refusal from a served call.
        const HttpServer::NoneToJsonHandler count = [served = &m_served]() {
            ++*served;
            return QJsonObject{{"ok", true}};
        };
        server.addRoute(http::HttpRoute{HttpMethod::POST, "operate", {{"operator"}}}, count);
        server.addRoute(http::HttpRoute{HttpMethod::POST, "audit", {{"admin", "auditor"}}}, count);
        // An empty group set means no caller qualifies.
        server.addRoute(http::HttpRoute{HttpMethod::POST, "nobody", {}}, count);
        // UNAUTHORIZED in the set opens the route to anyone, even though operator is listed too.
        server.addRoute(http::HttpRoute{HttpMethod::POST, "open", {{Permissions::UNAUTHORIZED, "operator"}}}, count);
    }

    // Opens a fresh connection for each request and sends it with no body, so cases share no
    // connection.
    testsupport::RawReply post(const std::string& route, const std::string& headerLines)
    {
        RawConnection connection(m_loopback.port());
        connection.send(rawRequest("POST", "/api/v1/" + route, headerLines, ""));
        return connection.readReply();
    }

    authtest::TableAuthoriser m_authoriser{{{"operator-token", {{"operator"}}}, {"auditor-token", {{"auditor"}}}}};
    // The handler increments this counter and the test reads it, so it is atomic.
    std::atomic<int> m_served{0};
    // Declared after the authoriser and counter it refers to, so it is built after them and torn
    // down before them.
    LoopbackServer m_loopback{[this](HttpServer& server) { addRoutes(server); }, &m_authoriser};
};

} // namespace

TEST_F(HttpServerAuthorize, AnswersEachRefusalBeforeTheHandler)
{
    // A well-formed Basic credential, so its refusal shows that the scheme itself is rejected, not
    // the header's shape.
    const std::string basic = "Authorization: Basic " + QByteArray("alice:secret").toBase64().toStdString() + "\r\n";
    struct Case
    {
        const char* name;
        const char* route;
        std::string headers;
        int status;
        const char* message; ///< none when served
    };
    // Traced from the table: the header value must split on spaces into exactly two pieces, and
    // the scheme must be exactly "Bearer". Only the first Authorization header counts, the header
    // name matches in any case, and a caller is let in when it holds any one of the route's
    // groups.
    const Case cases[] = {
        {"no header", "operate", "", 401, "Authorization needed"},
        {"empty value", "operate", "Authorization: \r\n", 400, "Empty auth header"},
        {"scheme alone", "operate", "Authorization: Bearer\r\n", 400, "Auth header not complete"},
        {"three pieces", "operate", "Authorization: Bearer operator-token x\r\n", 400, "Auth header not complete"},
        {"tab separator", "operate", "Authorization: Bearer\toperator-token\r\n", 400, "Auth header not complete"},
        {"lower-case scheme", "operate", "Authorization: bearer operator-token\r\n", 406, "Auth type not supported"},
        {"other scheme", "operate", "Authorization: Digest operator-token\r\n", 406, "Auth type not supported"},
        {"well-formed Basic", "operate", basic, 406, "Auth type not supported"},
        {"unknown token", "operate", "Authorization: Bearer unknown-token\r\n", 401, "Token is not valid"},
        {"no common group", "audit", "Authorization: Bearer operator-token\r\n", 403, "Operation not permitted"},
        {"empty route permissions", "nobody", "Authorization: Bearer operator-token\r\n", 403,
         "Operation not permitted"},
        {"the first of two headers", "operate",
         "Authorization: Bearer unknown-token\r\nAuthorization: Bearer operator-token\r\n", 401, "Token is not valid"},
        {"granted", "operate", "Authorization: Bearer operator-token\r\n", 200, nullptr},
        {"lower-case header name", "operate", "authorization: Bearer operator-token\r\n", 200, nullptr},
        {"spaces around the token", "operate", "Authorization:   Bearer   operator-token  \r\n", 200, nullptr},
        {"one of two groups held", "audit", "Authorization: Bearer auditor-token\r\n", 200, nullptr},
        {"first of two headers granted", "operate",
         "Authorization: Bearer operator-token\r\nAuthorization: Bearer unknown-token\r\n", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the counter before and after each request proves that refused requests never
        // reach the handler.
        const int servedBefore = m_served;
        const auto reply = post(c.route, c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.message == nullptr) {
            EXPECT_EQ(reply.body, R"({"ok":true})");
            EXPECT_EQ(m_served, servedBefore + 1);
            continue;
        }
        EXPECT_EQ(m_served, servedBefore);
        // Refusals come back as plain text carrying the message entry in its diagnostic form.
        EXPECT_EQ(reply.header("content-type"), "text/plain");
        EXPECT_NE(reply.body.find(std::string("[exception::http::tag_response_message*] = ") + c.message + "\n"),
                  std::string::npos)
            << reply.body;
        // The error text names the refusal, never the credentials that were presented.
        EXPECT_EQ(reply.body.find("-token"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("Basic"), std::string::npos) << reply.body;
    }
}

TEST_F(HttpServerAuthorize, OpenRoutesNeverAskTheAuthoriser)
{
    // A missing, malformed or unknown credential makes no difference on an open route.
    for (const char* headers : {"", "Authorization: garbage\r\n", "Authorization: Bearer unknown-token\r\n"}) {
        SCOPED_TRACE(headers);
        EXPECT_EQ(post("open", headers).status, 200);
    }
    EXPECT_EQ(m_served, 3);
    // The authoriser was not consulted for any of the three requests.
    EXPECT_EQ(m_authoriser.calls, 0);
}

TEST_F(HttpServerAuthorize, TheAuthorisersErrorsReachTheWrapperUnchanged)
{
    // The expected bare 500 text, unlike the tagged diagnostic of refusals, shows that the
    // authoriser's failure is passed on as it is and the handler is skipped.
    const auto reply = post("operate", "Authorization: Bearer throwing\r\n");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "token store unavailable");
    EXPECT_EQ(m_served, 0);
}

TEST_F(HttpServerAuthorize, AuthorisationComesBeforeTheContentTypeAndBody)
{
    // A JSON route: an unauthorised caller learns nothing about what the route expects.
    LoopbackServer loopback(
        [](HttpServer& server) {
            server.addRoute(http::HttpRoute{HttpMethod::POST, "json", {{"operator"}}},
                            HttpServer::JsonToJsonHandler([](const QJsonObject& request) { return request; }));
        },
        &m_authoriser);
    RawConnection refused(loopback.port());
    // A wrong content type and a broken body still get 401, so the credential check runs first.
    refused.send(rawRequest("POST", "/api/v1/json", "Content-Type: text/plain\r\n", "{"));
    EXPECT_EQ(refused.readReply().status, 401);

    RawConnection granted(loopback.port());
    // With a valid token and JSON, the handler echoes the object back.
    granted.send(rawRequest("POST", "/api/v1/json",
                            "Authorization: Bearer operator-token\r\nContent-Type: application/json\r\n",
                            R"({"a":1})"));
    EXPECT_EQ(granted.readReply().body, R"({"a":1})");
}
