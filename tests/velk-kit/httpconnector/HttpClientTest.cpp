/*
 * Tests HttpClient and its Call objects against three kinds of peer: a LoopbackServer running
 * HttpServer routes, a ScriptedPeer that answers with fixed bytes and records each request, and a
 * FullBacklogListener for connection time-outs. Recorder attaches callbacks to a Call and notes
 * them in order. Its waitComplete spins the Qt event loop until the complete callback has run and
 * the Call has been deleted. The tests check callback order and thread, logged warnings, what goes
 * out on the wire, the time-outs, connection reuse and resending, the bearer token, and what new
 * settings and destruction do to queued calls.
 */
#include "AuthTestDoubles.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ScriptedPeer.h"
#include "TestHelpers.h"

#include "exception/InvalidValue.h"
#include "exception/MissingEntity.h"
#include "httpconnector/HttpClient.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/HttpServer.h"
#include "json/JsonIo.h"
#include "json/JsonParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using appkit::logger::SeverityLevel;
using http::Call;
using http::HttpClient;
using http::HttpMethod;
using http::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FullBacklogListener;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::PeerRequest;
using testsupport::ScriptedPeer;
using namespace std::chrono_literals;

namespace {

// The bound on each wait for a call to end. It is given to QTest::qWaitFor as a count of
// milliseconds.
constexpr auto waitLimit = 20s;

// Events hold JSON in compact form, so expected texts are built with the same serialisation.
std::string compact(const QJsonObject& object)
{
    return json::toByteArray(object, QJsonDocument::Compact).toStdString();
}

/// A reply of the scripted peer with a body and the given header lines (each ending in CRLF).
std::string rawReply(const std::string& statusLine, const std::string& headers, const std::string& body)
{
    // Content-Length is computed from the body, so headers must not carry one of its own. For
    // example, rawReply("200 OK", "", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
    // 2\r\n\r\nhi".
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"
           + body;
}

std::vector<std::string> warnings(const LogCapture& log)
{
    // Collects the message of each Warning record that log.find returns, in that order.
    std::vector<std::string> messages;
    for (const auto& record : log.find(SeverityLevel::Warning, "")) {
        messages.push_back(record.message);
    }
    return messages;
}

/// What a call reported, in the order its callbacks ran: "json:<compact object>",
/// "text:<text>", "error:<code>:<text>", "complete".
class Recorder
{
public:
    /// With a log, also notes how many Warning lines were out when the result signal was
    /// emitted (on the pool thread).
    void attach(Call& call, const LogCapture* log = nullptr)
    {
        // m_call is a QPointer, which turns null when the Call is destroyed. waitComplete relies
        // on this.
        m_call = &call;
        // Two success callbacks are registered, one taking a JSON object and one taking text.
        // Which one runs depends on the reply, as the event prefixes show.
        call.onSuccess([this](const QJsonObject& result) { note("json:" + compact(result)); })
            .onSuccess([this](const std::string& result) { note("text:" + result); })
            .onError([this](int code, const QString& text) {
                note("error:" + std::to_string(code) + ":" + text.toStdString());
            })
            .onComplete([this]() { note("complete"); });
        if (log != nullptr) {
            // This runs at the moment of emission through a direct connection, in the emitting
            // thread. warningsAtSignal is atomic because of that.
            const auto atSignal = [this, log]() {
                warningsAtSignal = static_cast<int>(log->find(SeverityLevel::Warning, "").size());
            };
            QObject::connect(&call, &Call::successJson, &call, atSignal, Qt::DirectConnection);
            QObject::connect(&call, &Call::successText, &call, atSignal, Qt::DirectConnection);
            QObject::connect(&call, &Call::error, &call, atSignal, Qt::DirectConnection);
        }
    }

    /// Waits for the complete callback and then for the end of the call's task, which logs its
    /// Warning after the signals and deletes the call last: a loaded machine may run the callbacks
    /// before the task has logged.
    bool waitComplete()
    {
        // Both conditions are needed. The complete event alone can arrive before the task has
        // logged its Warning and deleted the Call.
        return QTest::qWaitFor([this]() { return !events.empty() && events.back() == "complete" && m_call.isNull(); },
                               std::chrono::milliseconds(waitLimit).count());
    }

    /// The text of the error event, if any.
    std::string errorText() const
    {
        for (const std::string& event : events) {
            // rfind with position 0 tests for a prefix. find(':', 6) skips "error:" to the colon
            // after the code. For example, "error:403:no" finds the colon at 9 and yields "no".
            if (event.rfind("error:", 0) == 0) {
                return event.substr(event.find(':', 6) + 1);
            }
        }
        return {};
    }

    std::vector<std::string> events;
    // Cleared for good once any callback runs off the application's main thread.
    bool ownerThreadOnly = true;
    // -1 means no result signal was seen.
    std::atomic<int> warningsAtSignal{-1};

private:
    QPointer<Call> m_call;

    void note(std::string event)
    {
        // Events are not locked. This check is what shows that every callback ran in the owner
        // thread.
        ownerThreadOnly = ownerThreadOnly && QThread::currentThread() == QCoreApplication::instance()->thread();
        events.push_back(std::move(event));
    }
};

/// Runs the call and waits for its complete callback.
void runToEnd(Call& call, Recorder& recorder)
{
    // Attaching before run ensures no callback fires unobserved.
    recorder.attach(call);
    call.run();
    EXPECT_TRUE(recorder.waitComplete());
}

std::vector<std::string> eventsOf(Call& call)
{
    Recorder recorder;
    runToEnd(call, recorder);
    return recorder.events;
}

// Any method other than GET, PUT or DELETE goes out as POST.
Call& callFor(HttpClient& client, HttpMethod::Value method, const QString& path, const QJsonObject& body)
{
    switch (method) {
    case HttpMethod::GET:
        return client.httpGet(path, body);
    case HttpMethod::PUT:
        return client.httpPut(path, body);
    case HttpMethod::DELETE:
        return client.httpDelete(path, body);
    default:
        return client.httpPost(path, body);
    }
}

/// Throws the failure that the request's "kind" names.
QJsonObject throwKind(const QJsonObject& request)
{
    // "forbidden" throws an HTTP exception with status 403 and message "no". Anything else throws
    // a runtime_error, which the tests see as error 500 with text "x".
    if (json::fromObject<QString>(request, "kind") == "forbidden") {
        BOOST_THROW_EXCEPTION(exception::http::Exception() << exception::http::ResponseStatus(http::HttpCode::Forbidden)
                                                           << exception::http::ResponseMessage("no"));
    }
    throw std::runtime_error("x");
}

/// A server with an echo route for each method, a text route, a throwing route and a slow one.
class HttpClientTest : public ::testing::Test
{
protected:
    void addRoutes(HttpServer& server)
    {
        // Echo returns the request unchanged and counts calls through a pointer to the fixture's
        // atomic counter. The tests read that counter to learn whether a request reached the
        // server.
        const auto echo = [calls = &m_echoCalls](const QJsonObject& request) {
            ++*calls;
            return request;
        };
        for (const auto method : {HttpMethod::POST, HttpMethod::PUT, HttpMethod::DELETE, HttpMethod::GET}) {
            server.addRoute(method, "echo", echo);
        }
        // The text route replies with a string counting the request's members, e.g. "members: 2"
        // for a two-member object.
        server.addRoute(http::HttpRoute{HttpMethod::POST, "text", {}},
                        HttpServer::JsonToStringHandler(
                            [](const QJsonObject& request) { return "members: " + std::to_string(request.size()); }));
        server.addRoute(HttpMethod::POST, "throw", throwKind);
        // Sleeps 300 ms so a call stays running long enough for settings changes, destruction and
        // read time-outs to act on it.
        server.addRoute(HttpMethod::POST, "slow", [entered = &m_slowEntered]() {
            ++*entered;
            std::this_thread::sleep_for(300ms);
            return QJsonObject{{"slow", true}};
        });
    }

    http::ConnectionSettings settings() const { return {"127.0.0.1", m_server.port()}; }

    std::atomic<int> m_echoCalls{0};
    std::atomic<int> m_slowEntered{0};
    // Declared after the counters its routes capture. Members are destroyed in reverse order, so
    // the server goes before them.
    LoopbackServer m_server{[this](HttpServer& server) { addRoutes(server); }};
};

TEST_F(HttpClientTest, RepliesOfTheServerReachTheCallbacks)
{
    // The server's error bodies are diagnostic texts: take them from a bare request.
    const std::string forbiddenBody =
        m_server.client().Post("/api/v1/throw", R"({"kind":"forbidden"})", "application/json")->body;
    // The expectations below take this body verbatim for the 403 event and warning, so only its
    // ending is checked here.
    ASSERT_THAT(forbiddenBody, HasSubstr("] = no"));

    struct Case
    {
        const char* name;
        HttpMethod::Value method;
        QString route;
        QJsonObject body;
        std::vector<std::string> events;
        std::vector<std::string> warnings;
    };
    const QJsonObject object{{"a", 1}, {"b", QString::fromUtf8("ü")}};
    const Case cases[] = {
        {"post json", HttpMethod::POST, "echo", object, {"json:" + compact(object), "complete"}, {}},
        {"put json", HttpMethod::PUT, "echo", object, {"json:" + compact(object), "complete"}, {}},
        {"delete json", HttpMethod::DELETE, "echo", object, {"json:" + compact(object), "complete"}, {}},
        {"post empty object", HttpMethod::POST, "echo", {}, {"json:{}", "complete"}, {}},
        {"text reply", HttpMethod::POST, "text", object, {"text:members: 2", "complete"}, {}},
        {"status 403",
         HttpMethod::POST,
         "throw",
         {{"kind", "forbidden"}},
         {"error:403:" + forbiddenBody, "complete"},
         {"Request /api/v1/throw is failed with a code = 403 " + forbiddenBody}},
        {"status 500",
         HttpMethod::POST,
         "throw",
         {{"kind", "runtime"}},
         {"error:500:x", "complete"},
         {"Request /api/v1/throw is failed with a code = 500 x"}},
        {"no such route",
         HttpMethod::POST,
         "missing",
         {},
         {"error:404:No route takes this method on this path", "complete"},
         {"Request /api/v1/missing is failed with a code = 404 No route takes this method on this path"}},
    };
    HttpClient client(settings(), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new LogCapture for each case, so warnings(log) sees only that case's lines.
        LogCapture log;
        EXPECT_EQ(eventsOf(callFor(client, c.method, c.route, c.body)), c.events);
        EXPECT_EQ(warnings(log), c.warnings);
    }
}

TEST(HttpClient, HandlesEachKindOfReply)
{
    struct Case
    {
        const char* name;
        std::string reply;
        std::vector<std::string> events; ///< "<what>" stands for the text of an exception
        std::vector<std::string> warnings;
        int warningsBeforeSignal;
    };
    // The explicit length keeps the NUL, giving a three-byte string.
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"json with a charset",
         rawReply("200 OK", "Content-Type: application/json; charset=utf-8\r\n", R"({"a":1})"),
         {R"(text:{"a":1})", "complete"},
         {"Unknow Content-Type value:application/json; charset=utf-8"},
         1},
        {"no content type",
         rawReply("200 OK", "", "hi"),
         {"text:hi", "complete"},
         {"Result from /api/v1/peer doesn't has header with 'Content-Type' ", "Unknow Content-Type value:"},
         2},
        {"204 without a body",
         "HTTP/1.1 204 No Content\r\n\r\n",
         {"error:204:", "complete"},
         {"Request /api/v1/peer is failed with a code = 204 "},
         0},
        {"201 with json",
         rawReply("201 Created", "Content-Type: application/json\r\n", "{}"),
         {"error:201:{}", "complete"},
         {"Request /api/v1/peer is failed with a code = 201 {}"},
         0},
        {"redirect, not followed",
         rawReply("302 Found", "Location: http://127.0.0.1:1/elsewhere\r\n", ""),
         {"error:302:", "complete"},
         {"Request /api/v1/peer is failed with a code = 302 "},
         0},
        {"json with an empty body",
         rawReply("200 OK", "Content-Type: application/json\r\n", ""),
         {"json:{}", "complete"},
         {},
         0},
        {"json that does not parse",
         rawReply("200 OK", "Content-Type: application/json\r\n", "nope"),
         {"error:500:<what>", "complete"},
         {"Request /api/v1/peer failed with a code = 500 <what>"},
         0},
        {"json that is no object",
         rawReply("200 OK", "Content-Type: application/json\r\n", "[1]"),
         {"error:500:<what>", "complete"},
         {"Request /api/v1/peer failed with a code = 500 <what>"},
         0},
        {"text with a NUL byte",
         rawReply("200 OK", "Content-Type: text/plain\r\n", nul),
         {"text:" + nul, "complete"},
         {},
         0},
        {"header name in lower case",
         rawReply("200 OK", "content-type: text/plain\r\n", "t"),
         {"text:t", "complete"},
         {},
         0},
        {"first of two content types",
         rawReply("200 OK", "Content-Type: text/plain\r\nContent-Type: application/json\r\n", "{}"),
         {"text:{}", "complete"},
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.reply);
        // Each case gets its own peer and client, so no connection or setting carries over.
        HttpClient client({"127.0.0.1", peer.port()}, 1);
        LogCapture log;
        Recorder recorder;
        Call& call = client.httpPost("peer", {});
        recorder.attach(call, &log);
        call.run();
        ASSERT_TRUE(recorder.waitComplete());

        const std::string what = recorder.errorText();
        // Replaces the first "<what>" in each expected line (6 bytes) with the error text this run
        // produced.
        const auto substituted = [&what](std::vector<std::string> lines) {
            for (std::string& line : lines) {
                const std::size_t at = line.find("<what>");
                if (at != std::string::npos) {
                    line.replace(at, 6, what);
                }
            }
            return lines;
        };
        EXPECT_EQ(recorder.events, substituted(c.events));
        EXPECT_EQ(warnings(log), substituted(c.warnings));
        // The Content-Type warnings come before the result signal, while failure warnings come
        // after it, as the counts in the table show.
        EXPECT_EQ(recorder.warningsAtSignal, c.warningsBeforeSignal);
        // Only the JSON failures are expected to carry an exception type from json in their text.
        if (c.events.front() == "error:500:<what>") {
            EXPECT_THAT(what, HasSubstr("exception::json::"));
        }
    }
}

TEST(HttpClient, TransportFailureGivesTheLibraryErrorNumber)
{
    // Nothing listens on this port, so the connection fails with error number 2.
    HttpClient client({"127.0.0.1", testsupport::freePort()}, 1);
    LogCapture log;
    Recorder recorder;
    Call& call = client.httpPost("closed", {{"a", 1}});
    recorder.attach(call, &log);
    call.run();
    ASSERT_TRUE(recorder.waitComplete());
    EXPECT_THAT(recorder.events, ElementsAre("error:2:Connection error", "complete"));
    EXPECT_THAT(warnings(log), ElementsAre("Request /api/v1/closed is failed with a code = 2: Connection error"));
    EXPECT_EQ(recorder.warningsAtSignal, 0) << "the signal comes before the Warning";
}

TEST(ErrorToString, GivesTheTextOfEachErrorNumber)
{
    // Numbers 0 to 10 have texts of their own; 11 to 14 and -1 fall back to "Unknown error".
    const std::pair<int, const char*> cases[] = {
        {0, "No error"},
        {1, "Unknown error"},
        {2, "Connection error"},
        {3, "Bind IP address error"},
        {4, "Read error"},
        {5, "Write error"},
        {6, "Redirect count exceeded"},
        {7, "Call cancelled"},
        {8, "SSL connection error"},
        {9, "SSL certificate loading error"},
        {10, "SSL server verification error"},
        {11, "Unknown error"},
        {12, "Unknown error"},
        {13, "Unknown error"},
        {14, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(http::errorToString(number), text) << number;
    }
}

TEST_F(HttpClientTest, GetCarriesAFlatObjectAsItsQuery)
{
    HttpClient client(settings(), 1);
    // Reserved and non-ASCII characters in the query must come back unchanged through the echo
    // route.
    const QJsonObject query{{"text", QString::fromUtf8("a b&c=d/é?#%")}, {"number", 5}, {"flag", true}};
    EXPECT_THAT(eventsOf(client.httpGet("echo", query)), ElementsAre("json:" + compact(query), "complete"));

    ScriptedPeer peer(rawReply("200 OK", "Content-Type: application/json\r\n", "{}"));
    client.setSettings({"127.0.0.1", peer.port()});
    eventsOf(client.httpGet("bare", {}));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].line, "GET /api/v1/bare HTTP/1.1");
    EXPECT_EQ(peer.requests()[0].header("content-type"), "<none>");
}

TEST_F(HttpClientTest, GetWithANestedMemberSendsNothing)
{
    HttpClient client(settings(), 1);
    // Any array, object or null member makes the query impossible. The call ends with 500
    // UnexpectedType before sending, as the zero echo count checks.
    const std::pair<const char*, QJsonValue> cases[] = {
        {"array", QJsonArray{1}},
        {"object", QJsonObject{{"b", 1}}},
        {"null", QJsonValue::Null},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        LogCapture log;
        Recorder recorder;
        runToEnd(client.httpGet("echo", {{"flat", 1}, {"nested", value}}), recorder);
        const std::string what = recorder.errorText();
        EXPECT_THAT(recorder.events, ElementsAre("error:500:" + what, "complete"));
        EXPECT_THAT(what, HasSubstr("exception::json::UnexpectedType"));
        EXPECT_THAT(warnings(log), ElementsAre("Request /api/v1/echo failed with a code = 500 " + what));
    }
    EXPECT_EQ(m_echoCalls, 0);
}

TEST(HttpClient, BodiesGoOutAsJsonWithTheirLength)
{
    ScriptedPeer peer(rawReply("200 OK", "Content-Type: application/json\r\n", "{}"));
    HttpClient client({"127.0.0.1", peer.port()}, 1);
    const QJsonObject object{{"a", 1}};
    for (Call* call :
         {&client.httpPost("post", {}), &client.httpPut("put", object), &client.httpDelete("delete", object)}) {
        Recorder recorder;
        recorder.attach(*call);
        call->run();
        ASSERT_TRUE(recorder.waitComplete());
    }
    const std::vector<PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].line, "POST /api/v1/post HTTP/1.1");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // An empty object goes out as an empty body with Content-Length 0, while a non-empty one goes
    // out as its json::toByteArray text.
    EXPECT_EQ(requests[0].header("content-length"), "0");
    EXPECT_EQ(requests[0].body, "");
    for (const PeerRequest& request : {requests[1], requests[2]}) {
        SCOPED_TRACE(request.line);
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.body, json::toByteArray(object).toStdString());
        EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
        EXPECT_EQ(request.header("authorization"), "<none>");
    }
    EXPECT_EQ(requests[1].line, "PUT /api/v1/put HTTP/1.1");
    EXPECT_EQ(requests[2].line, "DELETE /api/v1/delete HTTP/1.1");
}

TEST_F(HttpClientTest, LogsTheRequestWithItsBodyCutAt1024Bytes)
{
    HttpClient client(settings(), 1);
    const std::string prefix =
        "Running request POST 127.0.0.1:" + std::to_string(m_server.port()) + "/api/v1/echo with body: \n";
    // The body's text is the object's indented JSON; pad its one member to the length wanted.
    const auto objectOfLength = [](int length) {
        const int frame = json::toByteArray(QJsonObject{{"k", ""}}).size();
        return QJsonObject{{"k", QString(length - frame, QLatin1Char('x'))}};
    };
    const QJsonObject whole = objectOfLength(1024);
    const QJsonObject cut = objectOfLength(1025);
    const std::string cutText = json::toByteArray(cut).toStdString();
    ASSERT_EQ(cutText.size(), 1025u);

    LogCapture log;
    eventsOf(client.httpPost("echo", {}));
    eventsOf(client.httpPost("echo", whole));
    eventsOf(client.httpPost("echo", cut));
    std::vector<std::string> lines;
    for (const auto& record : log.find(SeverityLevel::Debug, "Running request")) {
        lines.push_back(record.message);
    }
    // An empty body leaves the line at the prefix alone. A 1024-byte body is logged whole, and a
    // 1025-byte body is cut to its first 1024 bytes followed by "\n...".
    EXPECT_THAT(lines, ElementsAre(prefix, prefix + json::toByteArray(whole).toStdString(),
                                   prefix + cutText.substr(0, 1024) + "\n..."));
}

TEST(HttpClient, ReadTimeoutEndsASilentExchange)
{
    // The silent peer never replies, so only the 300 ms read time-out can end the call.
    ScriptedPeer peer("", ScriptedPeer::Mode::Silent);
    HttpClient client({"127.0.0.1", peer.port()}, 1);
    client.setReadTimeout(300ms);
    LogCapture log;
    Recorder recorder;
    Call& call = client.httpPost("silent", {});
    recorder.attach(call);
    const auto start = std::chrono::steady_clock::now();
    call.run();
    ASSERT_TRUE(recorder.waitComplete());
    // The library's own read time-out is 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_THAT(recorder.events, ElementsAre("error:4:Read error", "complete"));
    EXPECT_THAT(warnings(log), ElementsAre("Request /api/v1/silent is failed with a code = 4: Read error"));
}

TEST(HttpClient, WriteTimeoutEndsABodyThatIsNotRead)
{
    ScriptedPeer peer("", ScriptedPeer::Mode::Unread);
    HttpClient client({"127.0.0.1", peer.port()}, 1);
    client.setWriteTimeout(300ms);
    Recorder recorder;
    // More than the loopback socket buffers take in.
    Call& call = client.httpPost("unread", {{"blob", QString(8 * 1024 * 1024, QLatin1Char('x'))}});
    recorder.attach(call);
    const auto start = std::chrono::steady_clock::now();
    call.run();
    ASSERT_TRUE(recorder.waitComplete());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_THAT(recorder.events, ElementsAre("error:5:Write error", "complete"));
}

TEST(HttpClient, ConnectionTimeoutKeepsItsMillisecondsAndResetsWithNewSettings)
{
    FullBacklogListener listener;
    // The test depends on connections beyond the backlog going unanswered. On a kernel that
    // answers them, it is skipped.
    if (!listener.reliable()) {
        GTEST_SKIP() << "the kernel answers connections beyond a full backlog";
    }
    HttpClient client({"127.0.0.1", listener.port()}, 1);
    const auto timedCall = [&client]() {
        Recorder recorder;
        Call& call = client.httpPost("full", {});
        recorder.attach(call);
        const auto start = std::chrono::steady_clock::now();
        call.run();
        EXPECT_TRUE(recorder.waitComplete());
        // A connection time-out shows as error number 13, which has no text of its own.
        EXPECT_THAT(recorder.events, ElementsAre("error:13:Unknown error", "complete"));
        return std::chrono::steady_clock::now() - start;
    };

    // 1 s and 500000 µs: a lost remainder would give up after 1 s, the default after 3 s.
    client.setConnectionTimeout(1500ms);
    const auto shortened = timedCall();
    EXPECT_GE(shortened, 1450ms);
    EXPECT_LT(shortened, 2900ms);

    // New settings drop the 1500 ms set above, so the next call waits the default time.
    client.setSettings({"127.0.0.1", listener.port()});
    const auto byDefault = timedCall();
    EXPECT_GE(byDefault, 2950ms);
    EXPECT_LT(byDefault, 5s);
}

TEST(HttpClient, BearerTokenGoesWithTheRequestsUntilNewSettings)
{
    ScriptedPeer peer(rawReply("200 OK", "Content-Type: application/json\r\n", "{}"));
    HttpClient client({"127.0.0.1", peer.port()}, 1);
    LogCapture log;
    const auto authorization = [&client, &peer]() {
        Recorder recorder;
        Call& call = client.httpPost("guarded", {});
        recorder.attach(call);
        call.run();
        EXPECT_TRUE(recorder.waitComplete());
        return peer.requests().back().header("authorization");
    };

    EXPECT_EQ(authorization(), "<none>");
    client.setAuthToken("t0k3n-first");
    EXPECT_EQ(authorization(), "Bearer t0k3n-first");
    // An empty token sends no Authorization header at all.
    client.setAuthToken("");
    EXPECT_EQ(authorization(), "<none>");
    client.setAuthToken(QString::fromUtf8("t0k3n-\u00e9"));
    EXPECT_EQ(authorization(), "Bearer t0k3n-\xe9") << "one Latin-1 byte, not UTF-8";

    client.setAuthToken("t0k3n-kept");
    for (const QString& injecting :
         {QString("a\r\nX-Injected: 1"), QString("a\nb"), QString("a\rb"), QString(QChar(0))}) {
        EXPECT_THROW(client.setAuthToken(injecting), exception::InvalidValue);
    }
    EXPECT_EQ(authorization(), "Bearer t0k3n-kept");
    for (const PeerRequest& request : peer.requests()) {
        EXPECT_EQ(request.headers.count("x-injected"), 0u);
    }

    // New settings drop the token.
    client.setSettings({"127.0.0.1", peer.port()});
    EXPECT_EQ(authorization(), "<none>");
    // No log line may contain any part of a token.
    for (const auto& record : log.records()) {
        EXPECT_THAT(record.message, ::testing::Not(HasSubstr("t0k3n")));
    }
}

TEST(HttpClient, TokenOpensAGuardedRouteOfTheServer)
{
    // The authoriser grants the "operator" permission only to this token, and the route requires
    // it.
    authtest::TableAuthoriser authoriser({{"operator-token", http::Permissions{{"operator"}}}});
    LoopbackServer server(
        [](HttpServer& guarded) {
            guarded.addRoute(http::HttpRoute{HttpMethod::POST, "operate", http::Permissions{{"operator"}}},
                             HttpServer::NoneToJsonHandler([]() {
                                 return QJsonObject{{"done", true}};
                             }));
        },
        &authoriser);
    HttpClient client({"127.0.0.1", server.port()}, 1);
    const auto outcome = [&client]() {
        Recorder recorder;
        runToEnd(client.httpPost("operate", {}), recorder);
        return recorder.events.front();
    };
    // Without a token, and with a token the authoriser does not know, the server answers 401.
    EXPECT_THAT(outcome(), StartsWith("error:401:"));
    client.setAuthToken("operator-token");
    EXPECT_EQ(outcome(), R"(json:{"done":true})");
    client.setAuthToken("unknown-token");
    EXPECT_THAT(outcome(), StartsWith("error:401:"));
}

TEST(HttpClient, KeepsTheConnectionOnlyWhileItCanBeReused)
{
    const std::string reply = rawReply("200 OK", "Content-Type: application/json\r\n", "{}");
    const auto runCalls = [](HttpClient& client, int count, std::chrono::milliseconds pause = 0ms) {
        for (int i = 0; i < count; ++i) {
            Recorder recorder;
            Call& call = client.httpPost("peer", {});
            recorder.attach(call);
            call.run();
            ASSERT_TRUE(recorder.waitComplete());
            EXPECT_THAT(recorder.events, ElementsAre("json:{}", "complete"));
            std::this_thread::sleep_for(pause);
        }
    };
    {
        SCOPED_TRACE("calls in a row share one connection");
        ScriptedPeer peer(reply);
        HttpClient client({"127.0.0.1", peer.port()}, 1);
        runCalls(client, 3);
        EXPECT_EQ(peer.connectionsAccepted(), 1);
    }
    {
        SCOPED_TRACE("a connection that the peer closed is made anew");
        ScriptedPeer peer(reply, ScriptedPeer::Mode::ReplyAndClose);
        HttpClient client({"127.0.0.1", peer.port()}, 1);
        runCalls(client, 1);
        // Waiting for the peer's close ensures the second call finds a closed connection rather
        // than racing it.
        ASSERT_TRUE(testsupport::waitFor([&peer]() { return peer.connectionsClosed() == 1; }));
        runCalls(client, 1);
        EXPECT_EQ(peer.connectionsAccepted(), 2);
    }
    {
        // Idle for less than a second: a server with a keep-alive time-out of 1 s may be
        // closing it right now.
        SCOPED_TRACE("a connection idle for 700 ms is not reused");
        ScriptedPeer peer(reply);
        HttpClient client({"127.0.0.1", peer.port()}, 1);
        runCalls(client, 2, 700ms);
        EXPECT_EQ(peer.connectionsAccepted(), 2);
    }
}

TEST(HttpClient, SendsAgainOnlyAnIdempotentRequestThatAKeptConnectionEndedUnanswered)
{
    struct Case
    {
        HttpMethod::Value method;
        std::vector<std::string> events;
        std::size_t requestsReceived;
        int connections;
    };
    // In CloseAtSecond mode the second request on the kept connection ends unanswered. GET, PUT
    // and DELETE are sent again on a new connection, giving 3 requests over 2 connections.
    const Case cases[] = {
        {HttpMethod::GET, {"json:{}", "complete"}, 3, 2},
        {HttpMethod::PUT, {"json:{}", "complete"}, 3, 2},
        {HttpMethod::DELETE, {"json:{}", "complete"}, 3, 2},
        // The peer may have acted on it: never sent twice.
        {HttpMethod::POST, {"error:4:Read error", "complete"}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HttpMethod::toString(c.method).toStdString());
        ScriptedPeer peer(rawReply("200 OK", "Content-Type: application/json\r\n", "{}"),
                          ScriptedPeer::Mode::CloseAtSecond);
        HttpClient client({"127.0.0.1", peer.port()}, 1);
        ASSERT_THAT(eventsOf(callFor(client, c.method, "first", {})), ElementsAre("json:{}", "complete"));
        EXPECT_EQ(eventsOf(callFor(client, c.method, "second", {})), c.events);
        const std::vector<PeerRequest> requests = peer.requests();
        ASSERT_EQ(requests.size(), c.requestsReceived);
        // The resent request has the same request line as the unanswered one.
        EXPECT_EQ(requests.back().line, requests[1].line);
        EXPECT_EQ(peer.connectionsAccepted(), c.connections);
    }
}

TEST_F(HttpClientTest, NewSettingsBringBackTheLibraryReadTimeout)
{
    HttpClient client(settings(), 1);
    client.setReadTimeout(100ms);
    // 100 ms is shorter than the slow route's 300 ms, so the first call ends with a read error.
    EXPECT_THAT(eventsOf(client.httpPost("slow", {})), ElementsAre("error:4:Read error", "complete"));
    client.setSettings(settings());
    // 300 ms of work fit in the library's 5 s.
    EXPECT_THAT(eventsOf(client.httpPost("slow", {})), ElementsAre(R"(json:{"slow":true})", "complete"));
}

TEST_F(HttpClientTest, CallbacksRunInTheOwnerThreadBeforeTheCallIsDeleted)
{
    HttpClient client(settings(), 1);
    std::vector<std::string> events;
    Call& call = client.httpPost("echo", {{"a", 1}});
    const QPointer<Call> alive(&call);
    // Registered in the order complete, json, text, complete. The expected events show the success
    // callback running before both complete callbacks and the text callback not running for a JSON
    // reply. onError(nullptr) is accepted.
    call.onComplete([&events]() { events.push_back("complete 1"); })
        .onSuccess([&events](const QJsonObject&) { events.push_back("json"); })
        .onSuccess([&events](const std::string&) { events.push_back("text"); })
        .onComplete([&events]() { events.push_back("complete 2"); })
        .onError(nullptr);
    QObject::connect(&call, &QObject::destroyed, [&events]() { events.push_back("deleted"); });
    Recorder recorder;
    recorder.attach(call);
    call.run();
    // QTest::qWaitFor spins the event loop, which lets the queued callbacks and the deletion run.
    ASSERT_TRUE(QTest::qWaitFor([&alive]() { return alive.isNull(); }, 20000));
    EXPECT_THAT(events, ElementsAre("json", "complete 1", "complete 2", "deleted"));
    EXPECT_TRUE(recorder.ownerThreadOnly);
}

TEST_F(HttpClientTest, JsonCallbackDoesNotRunForATextReply)
{
    HttpClient client(settings(), 1);
    std::vector<std::string> events;
    Call& call = client.httpPost("text", {});
    call.onSuccess([&events](const QJsonObject&) { events.push_back("json"); }).onComplete([&events]() {
        events.push_back("complete");
    });
    call.run();
    ASSERT_TRUE(QTest::qWaitFor([&events]() { return !events.empty(); }, 20000));
    // A text reply with only a JSON success callback runs no success callback, yet complete still
    // runs.
    EXPECT_THAT(events, ElementsAre("complete"));
}

TEST_F(HttpClientTest, NewSettingsDropQueuedCallsAndLetTheRunningOneFinish)
{
    HttpClient client(settings(), 1);
    Recorder running;
    Recorder queued;
    Call& runningCall = client.httpPost("slow", {});
    Call& queuedCall = client.httpPost("echo", {});
    const QPointer<Call> queuedAlive(&queuedCall);
    running.attach(runningCall);
    queued.attach(queuedCall);
    runningCall.run();
    queuedCall.run();
    // Waiting until the slow route is entered ensures the first call is running and the echo call
    // is still queued.
    ASSERT_TRUE(testsupport::waitFor([this]() { return m_slowEntered == 1; }));

    client.setSettings(settings());
    ASSERT_TRUE(running.waitComplete());
    EXPECT_THAT(running.events, ElementsAre(R"(json:{"slow":true})", "complete"));
    // The 200 ms wait gives any late callback or request for the dropped call time to show up.
    QTest::qWait(200);
    EXPECT_THAT(queued.events, IsEmpty());
    EXPECT_EQ(m_echoCalls, 0);
    ASSERT_FALSE(queuedAlive.isNull());
    // The dropped call is not deleted but stays a child of the client.
    EXPECT_EQ(queuedAlive->parent(), &client);

    // The new connection serves the calls that follow.
    EXPECT_THAT(eventsOf(client.httpPost("echo", {})), ElementsAre("json:{}", "complete"));
}

TEST_F(HttpClientTest, DestructionRunsTheQueuedCallsWithoutTheirCallbacks)
{
    auto client = std::make_unique<HttpClient>(settings(), 1);
    Recorder recorder;
    for (Call* call : {&client->httpPost("slow", {}), &client->httpPost("echo", {}), &client->httpPost("echo", {})}) {
        recorder.attach(*call);
        call->run();
    }
    // Destruction returns only after the slow call and both queued echo calls have reached the
    // server, as the counts show. Their callbacks never run, which the 200 ms wait confirms.
    client.reset();
    EXPECT_EQ(m_slowEntered, 1);
    EXPECT_EQ(m_echoCalls, 2);
    QTest::qWait(200);
    EXPECT_THAT(recorder.events, IsEmpty());
}

TEST_F(HttpClientTest, CallWithoutAMethodEndsWithError500)
{
    HttpClient client(settings(), 1);
    LogCapture log;
    // A Call made directly, with the client as parent, has method UNDEFINED. It ends with 500
    // UnsupportedMethod, logged with the bare "/api/v1/" path.
    auto* call = new Call(&client);
    EXPECT_EQ(call->method(), HttpMethod::UNDEFINED);
    Recorder recorder;
    runToEnd(*call, recorder);
    const std::string what = recorder.errorText();
    EXPECT_THAT(what, HasSubstr("exception::http::UnsupportedMethod"));
    EXPECT_THAT(recorder.events, ElementsAre("error:500:" + what, "complete"));
    EXPECT_THAT(warnings(log), ElementsAre("Request /api/v1/ failed with a code = 500 " + what));

    // A Call without a client throws MissingEntity from run.
    Call orphan;
    EXPECT_THROW(orphan.run(), exception::MissingEntity);
}

} // namespace
