/*
 * Checks how HttpServer handles requests through a LoopbackServer fixture whose routes each use a
 * different handler kind. The tests cover reply content types, the exact Content-Type rule, how
 * exceptions map to status and text, and 404 for unknown routes. They also cover early refusals of
 * framing the server cannot bound, which close the connection, and the library's own refusals.
 * Ranges and compression are switched off, and Connection tokens are parsed case-insensitively.
 * Memory budgets for request bodies and replies are enforced globally and per client address.
 * Further cases cover literal route matching, registration rules, authorization and mount points.
 * Handlers bump m_calls, so tests can check whether any handler ran.
 */
#include "LoopbackServer.h"

#include "LogCapture.h"
#include "TestHelpers.h"
#include "exception/DuplicateEntity.h"
#include "exception/InvalidValue.h"
#include "exception/KeyInfo.h"
#include "httpconnector/AuthorizeMethod.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/HttpServer.h"
#include "json/JsonIo.h"
#include "json/JsonParser.h"
#include "json/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using appkit::logger::SeverityLevel;
using http::HttpMethod;
using http::HttpServer;
using ::testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::RawConnection;
using testsupport::rawRequest;
using testsupport::writeFile;

namespace {

/// Throws the failure that the request's "kind" names, as a handler deep in a service would.
QJsonObject throwKind(const QJsonObject& request)
{
    // A "kind" that is not a string throws here, which the mapping test expects as UnexpectedType
    // with status 400.
    const QString kind = json::fromObject<QString>(request, "kind");
    if (kind == "missing_node") {
        // Reading a member that is absent throws MissingNode, which carries the key "absent".
        json::fromObject<QString>(request, "absent");
    } else if (kind == "http_403") {
        BOOST_THROW_EXCEPTION(exception::http::Exception() << exception::http::ResponseStatus(http::HttpCode::Forbidden)
                                                           << exception::http::ResponseMessage("no"));
    } else if (kind == "http_without_status") {
        BOOST_THROW_EXCEPTION(exception::http::Exception());
    } else if (kind == "unsupported_method") {
        BOOST_THROW_EXCEPTION(exception::http::UnsupportedMethod());
    } else if (kind == "invalid_value") {
        BOOST_THROW_EXCEPTION(exception::InvalidValue());
    } else if (kind == "runtime") {
        throw std::runtime_error("x");
    }
    // Any other kind returns an empty object.
    return {};
}

/// One server with a route of each handler kind; counts the handler calls.
class HttpServerTest : public ::testing::Test
{
protected:
    void addRoutes(HttpServer& server)
    {
        // Each lambda captures a pointer to m_calls. This is valid because m_loopback is declared
        // last, so the server is destroyed before the counter and the promise it uses.
        server.addRoute(HttpMethod::POST, "echo", [calls = &m_calls](const QJsonObject& request) {
            ++*calls;
            return request;
        });
        server.addRoute(HttpMethod::GET, "query", [calls = &m_calls](const QJsonObject& request) {
            ++*calls;
            return request;
        });
        server.addRoute(http::HttpRoute{HttpMethod::PUT, "text", {}},
                        HttpServer::JsonToStringHandler([calls = &m_calls](const QJsonObject& request) {
                            ++*calls;
                            // A two-member object gives "keys: 2"; this route replies as
                            // text/plain.
                            return "keys: " + std::to_string(request.size());
                        }));
        server.addRoute(HttpMethod::DELETE, "none", [calls = &m_calls]() {
            ++*calls;
            return QJsonObject{{"done", true}};
        });
        server.addRoute(HttpMethod::POST, "json_text",
                        HttpServer::JsonToJsonTextHandler([calls = &m_calls](const QJsonObject& request) {
                            ++*calls;
                            return json::toJsonText(request, "bytes", "abc");
                        }));
        server.addRoute(HttpMethod::POST, "throw", throwKind);
        // A default-constructed handler holds nothing, so calling it throws
        // std::bad_function_call. The test expects 500 for that.
        server.addRoute(HttpMethod::POST, "empty", HttpServer::JsonToJsonHandler());
        // Takes "bytes" of the reply budget, then waits for m_release when asked to "hold".
        server.addRoute(HttpMethod::POST, "reserve",
                        [calls = &m_calls, released = m_released](const QJsonObject& request) {
                            // "bytes" is read as a size from a string value, which is why the
                            // tests send it quoted. The count comes after the reservation, so a
                            // request refused with 503 leaves m_calls unchanged, as the
                            // reply-budget test checks.
                            HttpServer::reserveReplyMemory(json::fromObject<std::size_t>(request, "bytes"));
                            ++*calls;
                            if (request.value("hold").toBool()) {
                                // Every call holds the same shared_future copy, so one set_value
                                // on m_release frees all held calls at once. Each waits 20 s at
                                // most.
                                released.wait_for(std::chrono::seconds(20));
                            }
                            return QJsonObject{};
                        });
    }

    LogCapture m_log;
    std::atomic<int> m_calls{0};
    std::promise<void> m_release;
    // Declared after m_release, so the promise exists before get_future is called on it.
    std::shared_future<void> m_released = m_release.get_future().share();
    LoopbackServer m_loopback{[this](HttpServer& server) { addRoutes(server); }};
};

// Content-Length always comes from the body's size. Each header line passed in must already end in
// CRLF.
std::string request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body)
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST_F(HttpServerTest, ServesEachHandlerKind)
{
    struct Case
    {
        const char* name;
        const char* method;
        const char* path;
        const char* contentType; ///< none when empty
        const char* body;
        const char* replyType;
        const char* reply;
    };
    // Replies list keys in sorted order. Repeated query keys keep the last value, and query values
    // are typed and percent-decoded. A route that takes no input ignores a body that is not JSON.
    const Case cases[] = {
        {"JSON body", "POST", "/api/v1/echo", "application/json", R"({"b":1,"a":"x"})", "application/json",
         R"({"a":"x","b":1})"},
        {"empty body", "POST", "/api/v1/echo", "application/json", "", "application/json", "{}"},
        {"no query", "GET", "/api/v1/query", "", "", "application/json", "{}"},
        {"typed query, last value wins", "GET", "/api/v1/query?a=1&a=2&b=true&c=x%20y", "", "", "application/json",
         R"({"a":2,"b":true,"c":"x y"})"},
        {"text reply", "PUT", "/api/v1/text", "application/json", R"({"a":1,"b":2})", "text/plain", "keys: 2"},
        {"no input read", "DELETE", "/api/v1/none", "", "not json", "application/json", R"({"done":true})"},
        {"JSON text reply", "POST", "/api/v1/json_text", "application/json", R"({"z":1,"a":"x"})", "application/json",
         R"({"a":"x","bytes":"YWJj","z":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_loopback.port());
        // An empty contentType means no Content-Type line at all.
        const std::string type = *c.contentType ? std::string("Content-Type: ") + c.contentType + "\r\n" : "";
        connection.send(request(c.method, c.path, type, c.body));
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), c.replyType);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Seven cases, each one handler call.
    EXPECT_EQ(m_calls, 7);
    EXPECT_TRUE(m_log.contains(SeverityLevel::Debug, "Handle /api/v1/query path"));
}

TEST_F(HttpServerTest, RequiresTheJsonContentTypeExactly)
{
    struct Case
    {
        const char* header; ///< the whole header line, or nothing
        const char* value; ///< as the message quotes it
    };
    // The value must be exactly application/json: a missing header, parameters, another type or
    // other letter case are all refused with 415.
    const Case refused[] = {
        {"", ""},
        {"Content-Type: application/json; charset=utf-8\r\n", "application/json; charset=utf-8"},
        {"Content-Type: text/plain\r\n", "text/plain"},
        {"Content-Type: Application/JSON\r\n", "Application/JSON"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.value);
        RawConnection connection(m_loopback.port());
        connection.send(request("POST", "/api/v1/echo", c.header, "{}"));
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, 415);
        EXPECT_EQ(reply.header("content-type"), "text/plain");
        EXPECT_THAT(reply.body, HasSubstr(std::string("[exception::http::tag_response_message*] = Content type '")
                                          + c.value + "' isn't equal to 'application/json'\n"));
    }
    EXPECT_EQ(m_calls, 0);

    RawConnection connection(m_loopback.port());
    // The header name, unlike its value, may be in any case.
    connection.send(request("POST", "/api/v1/echo", "content-type: application/json\r\n", R"({"a":1})"));
    EXPECT_EQ(connection.readReply().body, R"({"a":1})");
}

TEST_F(HttpServerTest, MapsExceptionsToStatusAndText)
{
    struct Case
    {
        const char* name;
        const char* path;
        const char* body;
        int status;
        const char* text; ///< a part of the reply body
    };
    // JSON errors give 400, each naming its exception type and the key path. An http exception
    // gives its own status, or 500 without one. Any other error gives 500.
    const Case cases[] = {
        {"missing member", "/api/v1/throw", R"({"kind":"missing_node"})", 400,
         "Dynamic exception type: boost::wrapexcept<exception::json::MissingNode>\n"
         "[exception::json::jsonKey_*] = absent\n"},
        {"wrong member type", "/api/v1/throw", R"({"kind":1})", 400, "exception::json::UnexpectedType"},
        {"malformed body", "/api/v1/echo", "{", 400, "exception::json::UnexpectedValue"},
        {"body not an object", "/api/v1/echo", "[1]", 400, "exception::json::UnexpectedType"},
        {"repeated key", "/api/v1/echo", R"({"a":[{"k":1,"k":2}]})", 400, "[exception::json::jsonKey_*] = a > 0 > k\n"},
        {"http error with status", "/api/v1/throw", R"({"kind":"http_403"})", 403,
         "[exception::http::tag_response_message*] = no\n"},
        {"http error without status", "/api/v1/throw", R"({"kind":"http_without_status"})", 500,
         "exception::http::Exception"},
        {"unsupported method", "/api/v1/throw", R"({"kind":"unsupported_method"})", 500,
         "exception::http::UnsupportedMethod"},
        {"other kit error", "/api/v1/throw", R"({"kind":"invalid_value"})", 500, "exception::InvalidValue"},
        {"empty handler", "/api/v1/empty", "{}", 500, "bad_function_call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = m_loopback.client();
        const auto reply = client.Post(c.path, c.body, "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain");
        EXPECT_THAT(reply->body, HasSubstr(c.text));
    }

    auto client = m_loopback.client();
    const auto plain = client.Post("/api/v1/throw", R"({"kind":"runtime"})", "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 500);
    // For a plain std::exception the body is just what() and none of the diagnostic text.
    EXPECT_EQ(plain->body, "x");
}

TEST_F(HttpServerTest, UnknownPathsAndMethodsGet404WithoutTheWrapper)
{
    // Only the exact path /api/v1/<name> matches, with no trailing slash, other version or prefix.
    const char* paths[] = {"/api/v1/unknown", "/api/v2/echo", "/echo", "/api/v1/echo/", "/api/v1/ech"};
    auto client = m_loopback.client();
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const auto reply = client.Post(path, "{}", "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
    }
    const auto wrongMethod = client.Get("/api/v1/echo");
    ASSERT_TRUE(wrongMethod);
    // A known path with the wrong method also gets 404, not 405.
    EXPECT_EQ(wrongMethod->status, 404);
    EXPECT_EQ(m_calls, 0);
    // No "Handle " debug line means the request never reached the route wrapper.
    EXPECT_TRUE(m_log.find(SeverityLevel::Debug, "Handle ").empty());
}

TEST_F(HttpServerTest, RefusesFramingItCannotBoundBeforeTheBodyAndCloses)
{
    const std::string type = "Content-Type: application/json\r\n";
    struct Case
    {
        const char* name;
        std::string head;
        int status;
    };
    // Each head is sent without its body, so the server must decide from the headers alone. The
    // refusals are: 413 for a length over maxBodySize, 411 for chunked, 415 for any coding other
    // than identity, and 400 for an unparsable, negative, overflowing or conflicting length or for
    // a body on GET. Unroutable method and path pairs give 404.
    const Case cases[] = {
        {"longer than the parser takes",
         "POST /api/v1/echo HTTP/1.1\r\nContent-Length: " + std::to_string(HttpServer::maxBodySize + 1) + "\r\n" + type,
         413},
        {"chunked", "POST /api/v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + type, 411},
        {"chunked, the client closing",
         "POST /api/v1/echo HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n", 411},
        {"chunked PRI", "PRI /api/v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 411},
        {"PRI with a length", "PRI /api/v1/echo HTTP/1.1\r\nContent-Length: 5\r\n", 404},
        {"PATCH, which no route takes", "PATCH /api/v1/echo HTTP/1.1\r\nContent-Length: 2\r\n" + type, 404},
        {"a path that no route takes", "POST /api/v1/unknown HTTP/1.1\r\nContent-Length: 2\r\n" + type, 404},
        {"a method routed on another path only",
         "PUT /api/v1/echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n" + type, 404},
        {"compressed", "POST /api/v1/echo HTTP/1.1\r\nContent-Length: 20\r\nContent-Encoding: gzip\r\n" + type, 415},
        {"compressed after identity",
         "POST /api/v1/echo HTTP/1.1\r\nContent-Length: 20\r\nContent-Encoding: identity\r\nContent-Encoding: br\r\n"
             + type,
         415},
        {"length not a number", "POST /api/v1/echo HTTP/1.1\r\nContent-Length: abc\r\n" + type, 400},
        {"negative length", "POST /api/v1/echo HTTP/1.1\r\nContent-Length: -1\r\n" + type, 400},
        {"length beyond 64 bits", "POST /api/v1/echo HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n" + type, 400},
        {"two different lengths", "POST /api/v1/echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 7\r\n" + type,
         400},
        {"a body on GET", "GET /api/v1/query HTTP/1.1\r\nContent-Length: 5\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each read waits less than the library's keep-alive time-out, which would close as well.
        RawConnection connection(m_loopback.port(), std::chrono::seconds(3));
        // The head alone: the answer must not wait for a body.
        connection.send(c.head + "Host: 127.0.0.1\r\n\r\n");
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, c.status);
        // Every refusal carries exactly one Connection: close, no Keep-Alive header and a
        // non-empty text/plain body, and the server then closes.
        EXPECT_EQ(reply.headers.count("connection"), 1u);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.headers.count("keep-alive"), 0u);
        EXPECT_EQ(reply.header("content-type"), "text/plain");
        EXPECT_FALSE(reply.body.empty());
        EXPECT_TRUE(connection.closedByPeer());
    }

    // At the limit the server waits for the body instead of answering.
    RawConnection atLimit(m_loopback.port(), std::chrono::milliseconds(500));
    // A length of exactly maxBodySize is accepted, but only two body bytes follow, so no reply
    // arrives within 500 ms. Status 0 stands for that missing reply.
    atLimit.send("POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                 + std::to_string(HttpServer::maxBodySize) + "\r\n" + type + "\r\n{}");
    EXPECT_EQ(atLimit.readReply().status, 0);
    EXPECT_EQ(m_calls, 0);
}

TEST_F(HttpServerTest, TheLibrarysOwnRefusalsCloseAndSaySo)
{
    struct Case
    {
        const char* name;
        std::string request;
        int status;
    };
    // Malformed request line gives 400, a header line over 8 KiB gives 431, and an over-long URI
    // gives 414. These come from the library, and the server must still close after each.
    const Case cases[] = {
        {"malformed request line", "GET /api/v1/query\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"header line over 8 KiB",
         "GET /api/v1/query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"URI too long", "GET /api/v1/query?a=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_loopback.port(), std::chrono::seconds(3));
        connection.send(c.request);
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.headers.count("keep-alive"), 0u);
        EXPECT_TRUE(connection.closedByPeer());
    }
    EXPECT_EQ(m_calls, 0);
}

TEST_F(HttpServerTest, RepliesWholeAndUncompressedWhateverTheClientAccepts)
{
    const std::string body = R"({"a":")" + std::string(2000, 'x') + R"("})";
    // Builds "bytes=0-" followed by 100 more ",0-", which is 101 ranges in one header.
    const std::string ranges = [] {
        std::string list = "bytes=0-";
        for (int i = 0; i < 100; ++i) {
            list += ",0-";
        }
        return list;
    }();
    struct Case
    {
        const char* name;
        std::string headerLines;
    };
    const Case cases[] = {
        {"one range", "Range: bytes=0-9\r\n"},
        {"many ranges", "Range: " + ranges + "\r\n"},
        {"a range the library cannot parse", "Range: bytes=9-0\r\n"},
        {"the name in capitals, with If-Range", "RANGE: bytes=-5\r\nIf-Range: \"x\"\r\n"},
        {"gzip", "Accept-Encoding: gzip, deflate\r\n"},
        {"brotli", "Accept-Encoding: br\r\n"},
    };
    const std::string plain = rawRequest("POST", "/api/v1/echo", "Content-Type: application/json\r\n", body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_loopback.port(), std::chrono::seconds(3));
        // Back to back with a plain request: the head's rewriting ends where the body begins.
        connection.send(rawRequest("POST", "/api/v1/echo", "Content-Type: application/json\r\n" + c.headerLines, body)
                        + plain + rawRequest("GET", "/api/v1/query?a=1", c.headerLines, ""));
        // Three pipelined replies in order. Each must be whole, with no Content-Range and no
        // Content-Encoding.
        for (const char* expected : {body.c_str(), body.c_str(), R"({"a":1})"}) {
            const auto reply = connection.readReply();
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, expected);
            EXPECT_EQ(reply.headers.count("content-range"), 0u);
            EXPECT_EQ(reply.headers.count("content-encoding"), 0u);
        }
    }
    const auto head = m_loopback.client().Head("/api/v1/query");
    ASSERT_TRUE(head);
    // A HEAD reply announces that ranges are not supported.
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "none");
}

TEST_F(HttpServerTest, ConnectionTokensCompareWithoutRegardToCase)
{
    struct Case
    {
        const char* name;
        const char* version;
        const char* headerLines;
        bool closes;
    };
    // Tokens match case-insensitively, in lists split by commas or tabs and across repeated
    // headers, but only whole tokens: "closed" is not close. HTTP/1.0 closes unless keep-alive is
    // asked for, and close wins over keep-alive.
    const Case cases[] = {
        {"1.1", "HTTP/1.1", "", false},
        {"1.1 Close", "HTTP/1.1", "Connection: Close\r\n", true},
        {"1.1 close in a list", "HTTP/1.1", "Connection: Keep-Alive, CLOSE\r\n", true},
        {"1.1 close in a second header", "HTTP/1.1", "Connection: Upgrade\r\nConnection: close\r\n", true},
        {"1.1 a token that only starts like close", "HTTP/1.1", "Connection: closed\r\n", false},
        {"1.0", "HTTP/1.0", "", true},
        {"1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", false},
        {"1.0 Keep-Alive in a list", "HTTP/1.0", "Connection: Upgrade,\tKeep-Alive\r\n", false},
        {"1.0 keep-alive and close", "HTTP/1.0", "Connection: keep-alive, close\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each read waits less than the keep-alive time-out, after which a kept connection closes too.
        RawConnection connection(m_loopback.port(), std::chrono::seconds(3));
        connection.send(std::string("GET /api/v1/query ") + c.version + "\r\nHost: 127.0.0.1\r\n" + c.headerLines
                        + "\r\n");
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("connection") == "close", c.closes);
        // A Keep-Alive header appears exactly when the connection stays open.
        EXPECT_EQ(reply.headers.count("keep-alive") == 0, c.closes);
        if (c.closes) {
            EXPECT_TRUE(connection.closedByPeer());
        } else {
            // A kept connection must serve a second request.
            connection.send(rawRequest("GET", "/api/v1/query", "", ""));
            EXPECT_EQ(connection.readReply().status, 200);
        }
    }
}

TEST_F(HttpServerTest, ServesARequestWithoutLengthAsAnEmptyBody)
{
    struct Case
    {
        const char* name;
        const char* request;
        const char* reply;
    };
    // Without Content-Length the body is taken as empty and served at once. The same length given
    // twice is accepted, unlike two different lengths.
    const Case cases[] = {
        {"JSON route", "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n", "{}"},
        {"route that reads nothing", "DELETE /api/v1/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", R"({"done":true})"},
        {"the same length twice",
         "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
         "Content-Length: 7\r\n\r\n{\"a\":1}",
         R"({"a":1})"},
    };
    // One connection for all: each reply comes at once and leaves the connection usable.
    RawConnection connection(m_loopback.port(), std::chrono::seconds(3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection.send(c.request);
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_NE(reply.header("connection"), "close");
    }
    EXPECT_EQ(m_calls, 3);
}

TEST_F(HttpServerTest, RefusesLargeBodiesBeyondTheBudgetUntilOneEnds)
{
    // "100 Continue" shows that the server has taken the body's size from the budget.
    const std::string largeHead = "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Expect: 100-continue\r\nContent-Length: "
                                  + std::to_string(HttpServer::maxBodySize) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> holders;
    // The budget cost of the largest allowed body.
    const std::size_t largest = HttpServer::maxBodySize * HttpServer::bodyCostPerByte;
    // Alone from its address, the largest body may take more than the address's share.
    for (std::size_t held = 0; held < HttpServer::largeBodyBudget / largest; ++held) {
        holders.push_back(std::make_unique<RawConnection>(m_loopback.port(), std::chrono::seconds(10), "127.0.0.2"));
        holders.back()->send(largeHead);
        ASSERT_EQ(holders.back()->readReply().status, 100);
    }

    // From another address, so that the budget, not the address's share, refuses it.
    RawConnection refused(m_loopback.port(), std::chrono::seconds(3), "127.0.0.3");
    refused.send(largeHead);
    const auto reply = refused.readReply();
    // The global budget refusal is 503 and closes the connection.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(reply.body, "Too many large bodies at once; try again later");
    EXPECT_TRUE(refused.closedByPeer());

    auto client = m_loopback.client();
    const auto small =
        client.Post("/api/v1/echo", std::string(HttpServer::smallBodySize - 8, ' ') + "{}", "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);

    // A holder that goes away gives its share back.
    holders.pop_back();
    // Retried, since the share comes back only once the server notices the holder's connection
    // closed.
    EXPECT_TRUE(testsupport::waitFor([this, &largeHead] {
        RawConnection next(m_loopback.port(), std::chrono::seconds(10), "127.0.0.3");
        next.send(largeHead);
        return next.readReply().status == 100;
    }));
}

TEST_F(HttpServerTest, WeighsABodyByWhatParsingItCosts)
{
    // Four bytes per array: about 50 times that once parsed, beyond the whole budget.
    std::string arrays = R"({"a":[[0],)";
    // The body holds 1024 × 1024 entries of "[0]," (4 bytes each). It is refused with 413 because
    // its weighed cost is over the whole budget, not with 503.
    for (int i = 0; i < 1024 * 1024; ++i) {
        arrays += "[0],";
    }
    arrays += "[0]]}";
    auto client = m_loopback.client();
    const auto tooCostly = client.Post("/api/v1/echo", arrays, "application/json");
    ASSERT_TRUE(tooCostly);
    EXPECT_EQ(tooCostly->status, 413);
    EXPECT_EQ(m_calls, 0);

    // The largest body holds most of the budget while it is read, alone from its address, once the
    // refused body's share has come back (just after its reply).
    std::unique_ptr<RawConnection> holder;
    ASSERT_TRUE(testsupport::waitFor([this, &holder] {
        holder = std::make_unique<RawConnection>(m_loopback.port(), std::chrono::seconds(10), "127.0.0.2");
        holder->send("POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Expect: 100-continue\r\nContent-Length: "
                     + std::to_string(HttpServer::maxBodySize) + "\r\n\r\n");
        return holder->readReply().status == 100;
    }));

    struct Case
    {
        const char* name;
        std::string body;
        int status;
    };
    const std::size_t size = 1024 * 1024;
    const Case cases[] = {
        {"a string costs about 5 times its size: fits beside", R"({"a":")" + std::string(size, 'x') + R"("})", 200},
        {"small arrays cost far more: no room left", arrays.substr(0, size / 4 * 4 + 2) + "[0]]}", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = client.Post("/api/v1/echo", c.body, "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
    // Only the string body reached a handler.
    EXPECT_EQ(m_calls, 1);
}

TEST_F(HttpServerTest, RefusesRepliesBeyondTheReplyBudgetUntilTheyAreWritten)
{
    const auto reserving = [](std::size_t bytes, bool hold) {
        const std::string body =
            R"({"bytes":")" + std::to_string(bytes) + R"(","hold":)" + (hold ? "true" : "false") + "}";
        return request("POST", "/api/v1/reserve", "Content-Type: application/json\r\n", body);
    };
    // Each address may hold half of the budget.
    RawConnection first(m_loopback.port(), std::chrono::seconds(10), "127.0.0.2");
    first.send(reserving(HttpServer::replyBudget / 2, true));
    ASSERT_TRUE(testsupport::waitFor([this] { return m_calls == 1; }));
    RawConnection sameAddress(m_loopback.port(), std::chrono::seconds(10), "127.0.0.2");
    sameAddress.send(reserving(1, false));
    const auto beyondShare = sameAddress.readReply();
    EXPECT_EQ(beyondShare.status, 503);
    EXPECT_THAT(beyondShare.body, HasSubstr("Too many large replies to this address at once"));
    RawConnection second(m_loopback.port(), std::chrono::seconds(10), "127.0.0.3");
    second.send(reserving(HttpServer::replyBudget / 2, true));
    ASSERT_TRUE(testsupport::waitFor([this] { return m_calls == 2; }));

    auto client = m_loopback.client();
    const auto refused = client.Post("/api/v1/reserve", R"({"bytes":"1"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_THAT(refused->body, HasSubstr("Too many large replies at once"));
    EXPECT_EQ(m_calls, 2);

    m_release.set_value();
    EXPECT_EQ(first.readReply().status, 200);
    EXPECT_EQ(second.readReply().status, 200);
    // Both shares went back with their replies: the whole budget is free again, and one reply
    // alone may take it.
    EXPECT_TRUE(testsupport::waitFor([&client] {
        const auto whole = client.Post(
            "/api/v1/reserve", R"({"bytes":")" + std::to_string(HttpServer::replyBudget) + R"("})", "application/json");
        return whole && whole->status == 200;
    }));
}

TEST_F(HttpServerTest, ErrorBodiesNameSourceFilesFromTheRepository)
{
    RawConnection connection(m_loopback.port());
    connection.send(request("POST", "/api/v1/echo", "", "{}"));
    const auto reply = connection.readReply();
    EXPECT_EQ(reply.status, 415);
    // The error diagnostic names the source file by a path relative to the repository, never by
    // the absolute source directory.
    EXPECT_THAT(reply.body, HasSubstr("modules/velk-kit/src/httpconnector/HttpServer.cpp("));
    EXPECT_THAT(reply.body, ::testing::Not(HasSubstr(VELK_SOURCE_DIR)));
}

TEST_F(HttpServerTest, RefusesChunkedAndCompressedBodiesFromTheLibraryClient)
{
    auto chunked = m_loopback.client();
    // A content provider without a length makes the httplib client send the body chunked, which
    // gets 411.
    const auto chunkedReply = chunked.Post(
        "/api/v1/echo",
        [](std::size_t /*offset*/, httplib::DataSink& sink) {
            sink.write("{}", 2);
            sink.done();
            return true;
        },
        "application/json");
    ASSERT_TRUE(chunkedReply);
    EXPECT_EQ(chunkedReply->status, 411);

    auto compressing = m_loopback.client();
    // Compression makes the client send Content-Encoding, which gets 415.
    compressing.set_compress(true);
    const auto compressedReply = compressing.Post("/api/v1/echo", R"({"a":1})", "application/json");
    ASSERT_TRUE(compressedReply);
    EXPECT_EQ(compressedReply->status, 415);
    EXPECT_EQ(m_calls, 0);
}

TEST(HttpServerRoutes, MatchLiterally)
{
    const char* names[] = {"a.c", "a(b", "[x]", "a+b", "a*", "x{2}", "a|b", "^a$", R"(a\d)", "a?b"};
    struct LookAlike
    {
        const char* path;
        const char* name; ///< the route that must answer, or none
    };
    // Each name is full of regex metacharacters. Strings such a pattern would match, like "abc"
    // for "a.c", must get 404. "+" and "?" are sent percent-encoded, since a raw "?" would start a
    // query.
    const LookAlike requests[] = {
        {"/api/v1/a.c", "a.c"},       {"/api/v1/abc", nullptr}, {"/api/v1/a(b", "a(b"},   {"/api/v1/[x]", "[x]"},
        {"/api/v1/x", nullptr},       {"/api/v1/a%2Bb", "a+b"}, {"/api/v1/aab", nullptr}, {"/api/v1/a*", "a*"},
        {"/api/v1/aaa", nullptr},     {"/api/v1/", nullptr},    {"/api/v1/x{2}", "x{2}"}, {"/api/v1/xx", nullptr},
        {"/api/v1/a|b", "a|b"},       {"/api/v1/b", nullptr},   {"/api/v1/^a$", "^a$"},   {"/api/v1/a", nullptr},
        {R"(/api/v1/a\d)", R"(a\d)"}, {"/api/v1/a1", nullptr},  {"/api/v1/a%3Fb", "a?b"}, {"/api/v1/ab", nullptr},
    };
    LoopbackServer loopback([&names](HttpServer& server) {
        for (const char* name : names) {
            server.addRoute(HttpMethod::POST, name, [name]() { return QJsonObject{{"name", name}}; });
        }
    });
    auto client = loopback.client();
    for (const LookAlike& r : requests) {
        SCOPED_TRACE(r.path);
        const auto reply = client.Post(r.path, "", "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.name ? 200 : 404);
        if (r.name) {
            EXPECT_EQ(reply->body,
                      json::toByteArray(QJsonObject{{"name", r.name}}, QJsonDocument::Compact).toStdString());
        }
    }
}

TEST(HttpServerRoutes, RegistrationRefusesDuplicatesAndMethodsWithoutVerb)
{
    LogCapture log;
    HttpServer server({"127.0.0.1", 0}, nullptr, nullptr);
    const auto noop = []() { return QJsonObject(); };
    server.addRoute(HttpMethod::POST, "a", noop);
    EXPECT_TRUE(log.contains(SeverityLevel::Debug, "Registered route POST /api/v1/a"));
    server.addRoute(HttpMethod::GET, "a", noop);
    // Registering the same method and path again throws DuplicateEntity, with the path as KeyInfo.
    // This holds even when only the permissions differ.
    try {
        server.addRoute(HttpMethod::POST, "a", noop);
        FAIL() << "a duplicate was accepted";
    } catch (const exception::DuplicateEntity& error) {
        EXPECT_EQ(*boost::get_error_info<exception::KeyInfo>(error), "a");
    }
    EXPECT_THROW(
        server.addRoute(http::HttpRoute{HttpMethod::POST, "a", {{"admin"}}}, HttpServer::NoneToJsonHandler(noop)),
        exception::DuplicateEntity);

    // UNDEFINED throws UnsupportedMethod yet stays registered, as the DuplicateEntity on the
    // second try and the listing below show.
    EXPECT_THROW(server.addRoute(HttpMethod::UNDEFINED, "b", noop), exception::http::UnsupportedMethod);
    EXPECT_THROW(server.addRoute(HttpMethod::UNDEFINED, "b", noop), exception::DuplicateEntity);
    EXPECT_THROW(server.addRoute(HttpMethod::COUNT, "c", noop), exception::http::UnsupportedMethod);

    std::vector<std::pair<QString, HttpMethod::Value>> listed;
    for (const http::HttpRoute& route : server.routes()) {
        listed.emplace_back(route.path, route.method);
    }
    // Failed registrations of b and c are listed. The order is not registration order: GET a comes
    // before POST a, which was added first.
    const std::vector<std::pair<QString, HttpMethod::Value>> expected{
        {"a", HttpMethod::GET}, {"a", HttpMethod::POST}, {"b", HttpMethod::UNDEFINED}, {"c", HttpMethod::COUNT}};
    EXPECT_EQ(listed, expected);
}

// With no authoriser, even a route that asks for "admin" is served.
TEST(HttpServerAuthorization, WithoutAnAuthoriserEveryRouteIsOpen)
{
    LoopbackServer loopback([](HttpServer& server) {
        server.addRoute(http::HttpRoute{HttpMethod::POST, "guarded", {{"admin"}}}, HttpServer::NoneToJsonHandler([]() {
                            return QJsonObject{{"ok", true}};
                        }));
    });
    auto client = loopback.client();
    const auto reply = client.Post("/api/v1/guarded", "", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(HttpServerAuthorization, WithAnAuthoriserOnlyOpenRoutesServeWithoutAToken)
{
    class CountingAuthoriser : public http::AuthorizeMethod
    {
    public:
        http::Permissions getPermissions(const QString& /*accessToken*/) override
        {
            ++calls;
            return {{"admin"}};
        }
        std::atomic<int> calls{0};
    };
    CountingAuthoriser authoriser;
    std::atomic<int> served{0};
    LoopbackServer loopback(
        [&served](HttpServer& server) {
            const HttpServer::NoneToJsonHandler count = [&served]() {
                ++served;
                return QJsonObject();
            };
            server.addRoute(http::HttpRoute{HttpMethod::POST, "open", {{http::Permissions::UNAUTHORIZED}}}, count);
            server.addRoute(http::HttpRoute{HttpMethod::POST, "guarded", {{"admin"}}}, count);
        },
        &authoriser);
    auto client = loopback.client();
    const auto open = client.Post("/api/v1/open", "", "application/json");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 200);
    EXPECT_EQ(served, 1);
    const auto guarded = client.Post("/api/v1/guarded", "", "application/json");
    ASSERT_TRUE(guarded);
    EXPECT_NE(guarded->status, 200);
    EXPECT_EQ(served, 1);
    // The open route is served without consulting the authoriser. The guarded one is refused
    // without a token, and getPermissions is never called.
    EXPECT_EQ(authoriser.calls, 0);
}

TEST(HttpServerMountPoint, ServesAnExistingFolderOnly)
{
    QTemporaryDir folder;
    ASSERT_NO_FATAL_FAILURE(writeFile(folder.filePath("hello.txt"), "hello"));
    LogCapture log;
    LoopbackServer loopback([&folder](HttpServer& server) {
        server.addMountPoint("/files", folder.path().toStdString());
        // The missing folder is only logged as an error; the existing one serves its files under
        // /files.
        server.addMountPoint("/missing", folder.filePath("absent").toStdString());
    });
    EXPECT_TRUE(log.contains(SeverityLevel::Debug, "Registered mount point '/files' for folder '"));
    EXPECT_TRUE(log.contains(SeverityLevel::Error, "Can't mount point '/missing' for folder '"));
    auto client = loopback.client();
    const auto reply = client.Get("/files/hello.txt");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
}
