/*
 * Tests how WebSocketClientImpl dispatches incoming messages to handlers. The fixture connects a
 * QWebSocket to a loopback QWebSocketServer and keeps the server's socket as a peer to send from.
 * Each test wraps the client socket in a WebSocketClientImpl and registers handlers, either for
 * one "type" value or for all messages. It then delivers binary or text frames from the peer and
 * checks which handlers ran, in what order, and which Error records the log captured. The handlers
 * append to the fixture's calls vector.
 */
#include "LogCapture.h"
#include "exception/DuplicateEntity.h"
#include "exception/ErrorInfo.h"
#include "websocket/WebSocketClientImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <string>
#include <vector>

using appkit::logger::SeverityLevel;
using http::WebSocketClientImpl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::LogCapture;

namespace {

// qWaitFor returns as soon as its condition holds, so this only bounds a hang.
constexpr int waitLimit = 10000; // ms

/// A bare QWebSocketServer on loopback whose one accepted socket feeds a WebSocketClientImpl on
/// the client's socket.
class WebSocketClientImplTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose; serverPort reads the choice back for the URL.
        ASSERT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        m_client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort())));
        // Both sides must finish the handshake: the server holds the pending socket and the client
        // reports connected before any test sends.
        ASSERT_TRUE(QTest::qWaitFor([this]() { return m_server.hasPendingConnections(); }, waitLimit));
        m_peer.reset(m_server.nextPendingConnection());
        ASSERT_TRUE(
            QTest::qWaitFor([this]() { return m_client.state() == QAbstractSocket::ConnectedState; }, waitLimit));
    }

    std::unique_ptr<WebSocketClientImpl> makeClient(bool strict)
    {
        // strict decides whether an unhandled type is logged as an error, as DispatchByType shows.
        return std::make_unique<WebSocketClientImpl>(&m_client, nullptr, strict);
    }

    /// A handler that records the type it saw (or "-") under a name.
    http::WebSocketClient::MessageHandler recorder(const std::string& name)
    {
        return [this, name](const QJsonObject& object) {
            // toString("-") covers a missing or non-string type; with name "all", {"v":1} records
            // "all:-".
            calls.push_back(name + ":" + object.value("type").toString("-").toStdString());
        };
    }

    /// Sends the payload from the server and returns once the client has handled it: the spy is
    /// connected after the client, so it fires after the dispatch.
    void deliver(const QByteArray& payload, bool binary = true)
    {
        // Both spies exist before sending, so the message counts whichever frame kind it arrives
        // as.
        QSignalSpy binaryReceived(&m_client, &QWebSocket::binaryMessageReceived);
        QSignalSpy textReceived(&m_client, &QWebSocket::textMessageReceived);
        if (binary) {
            m_peer->sendBinaryMessage(payload);
        } else {
            m_peer->sendTextMessage(QString::fromUtf8(payload));
        }
        const bool arrived = QTest::qWaitFor(
            [&binaryReceived, &textReceived]() { return binaryReceived.size() + textReceived.size() == 1; }, waitLimit);
        ASSERT_TRUE(arrived) << payload.toStdString();
    }

    std::vector<std::string> calls;

private:
    QWebSocketServer m_server{QStringLiteral("feeder"), QWebSocketServer::NonSecureMode};
    QWebSocket m_client;
    std::unique_ptr<QWebSocket> m_peer;
};

// Every dispatch error message starts with this prefix; the tests find records by it.
const std::string failed = "WebSocket message handling failed: ";

} // namespace

TEST_F(WebSocketClientImplTest, DispatchByType)
{
    struct Case
    {
        const char* name;
        bool strict;
        bool allHandler;
        QByteArray payload;
        std::vector<std::string> calls;
        std::vector<std::string> error; ///< parts of the Error record; empty: no record
    };
    // The handler of all runs before the typed one. An unhandled type is an error only in strict
    // mode without a handler of all. A missing or non-string type is logged in both modes, after
    // any handler of all. An array, text that is not JSON, or an empty payload reaches no handler.
    const Case cases[] = {
        {"typed, all first", false, true, R"({"type":"a","v":1})", {"all:a", "a:a"}, {}},
        {"other type", false, true, R"({"type":"b"})", {"all:b", "b:b"}, {}},
        {"types differ by case", true, false, R"({"type":"A"})", {"upper:A"}, {}},
        {"type beyond ASCII", true, false, R"({"type":"été"})", {"summer:été"}, {}},
        {"unhandled type, lenient", false, false, R"({"type":"c"})", {}, {}},
        {"unhandled type, strict",
         true,
         false,
         R"({"type":"c"})",
         {},
         {failed, "MissingEntity", "exceptionInfo_*] = c"}},
        {"unhandled type reaches the handler of all once", true, true, R"({"type":"c"})", {"all:c"}, {}},
        {"no type, strict", true, false, R"({"v":1})", {}, {failed, "MissingNode", "jsonKey_*] = type"}},
        {"no type, lenient", false, true, R"({"v":1})", {"all:-"}, {failed, "MissingNode", "jsonKey_*] = type"}},
        {"type not a string", false, false, R"({"type":5})", {}, {failed, "UnexpectedType", "jsonKey_*] = type"}},
        {"array", false, true, R"([{"type":"a"}])", {}, {failed, "UnexpectedType"}},
        {"not JSON", true, true, "type=a", {}, {failed, "UnexpectedValue"}},
        {"empty", false, true, "", {}, {failed}},
    };
    for (const Case& c : cases) {
        // Every case must give the same result as a binary frame and as a text frame.
        for (const bool binary : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", text"));
            // A fresh client per pass keeps handlers from one pass out of the next; the fixture
            // socket is shared.
            auto client = makeClient(c.strict);
            client->registerHandler("a", recorder("a"));
            client->registerHandler("b", recorder("b"));
            client->registerHandler("A", recorder("upper"));
            client->registerHandler(QString::fromUtf8("été"), recorder("summer"));
            if (c.allHandler) {
                client->registerHandler(recorder("all"));
            }
            calls.clear();
            LogCapture log;
            deliver(c.payload, binary);
            EXPECT_EQ(calls, c.calls);
            const auto errors = log.find(SeverityLevel::Error, failed);
            if (c.error.empty()) {
                // With no expected error, no record of any severity may appear.
                EXPECT_TRUE(log.records().empty());
            } else {
                ASSERT_EQ(errors.size(), 1u);
                // rfind with position 0 returning 0 means the message starts with the prefix.
                EXPECT_EQ(errors.front().message.rfind(failed, 0), 0u);
                for (const std::string& part : c.error) {
                    EXPECT_THAT(errors.front().message, HasSubstr(part));
                }
            }
        }
    }
}

TEST_F(WebSocketClientImplTest, OnlyAHandlerOfAllMessagesSeesEveryObjectOnce)
{
    auto client = makeClient(true);
    client->registerHandler(recorder("all"));
    LogCapture log;
    // With only a handler of all registered, even a strict client does not read "type": the
    // missing and the numeric type each arrive as "-" and nothing is logged.
    deliver(R"({"type":"a"})");
    deliver(R"({"no_type":true})");
    deliver(R"({"type":7})");
    EXPECT_THAT(calls, ElementsAre("all:a", "all:-", "all:-"));
    EXPECT_TRUE(log.records().empty());

    client->unregisterHandler();
    deliver(R"({"type":"a"})");
    client->registerHandler(recorder("again"));
    // The empty function replaces "again", so this delivery calls nothing and logs nothing; calls
    // stays at three.
    client->registerHandler(http::WebSocketClient::MessageHandler());
    deliver(R"({"type":"a"})");
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(WebSocketClientImplTest, FailingHandlersAreLoggedAndStopTheDispatch)
{
    auto client = makeClient(false);
    // The handler of all throws, so the typed "a" handler never sees this message and the
    // exception text follows the prefix in the log.
    client->registerHandler([](const QJsonObject&) { throw std::runtime_error("all refused"); });
    client->registerHandler("a", recorder("a"));
    client->registerHandler("empty", http::WebSocketClient::MessageHandler());
    LogCapture log;
    deliver(R"({"type":"a"})");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.contains(SeverityLevel::Error, failed + "all refused"));

    // Replaces the throwing handler of all.
    client->registerHandler(recorder("all"));
    // The handler of all runs, then calling the empty typed handler fails and is logged as the
    // second error.
    deliver(R"({"type":"empty"})");
    EXPECT_THAT(calls, ElementsAre("all:empty"));
    EXPECT_EQ(log.find(SeverityLevel::Error, failed).size(), 2u); // bad_function_call

    deliver(R"({"type":"a"})");
    EXPECT_THAT(calls, ElementsAre("all:empty", "all:a", "a:a"));
}

TEST_F(WebSocketClientImplTest, DuplicateTypesAreRefusedUntilUnregistered)
{
    auto client = makeClient(false);
    client->registerHandler("a", recorder("first"));
    // The second registration throws DuplicateEntity carrying the type name, and "first" stays
    // registered.
    try {
        client->registerHandler("a", recorder("second"));
        ADD_FAILURE() << "no exception";
    } catch (const exception::DuplicateEntity& error) {
        EXPECT_EQ(exception::info<exception::ExceptionInfo>(error, std::string()), "a");
    }
    deliver(R"({"type":"a"})");
    EXPECT_THAT(calls, ElementsAre("first:a"));

    client->unregisterHandler("a");
    // Unregistering an unknown type does not throw.
    client->unregisterHandler("never_registered");
    // Nothing handles "a" now and the client is lenient, so this delivery records nothing.
    deliver(R"({"type":"a"})");
    client->registerHandler("a", recorder("second"));
    deliver(R"({"type":"a"})");
    EXPECT_THAT(calls, ElementsAre("first:a", "second:a"));
}

TEST_F(WebSocketClientImplTest, HandlersMayRemoveOrReplaceThemselvesWhileRunning)
{
    auto client = makeClient(false);
    WebSocketClientImpl* raw = client.get();
    // The handlers own their state; it must outlive their own call even when they drop
    // themselves from the client.
    auto typeState = std::make_shared<int>(0);
    const std::weak_ptr<int> typeWatch = typeState;
    bool typeStateAliveInCall = false;
    // Each handler holds the only owner of its state and removes itself while running; the state
    // must still exist during the call, so the client keeps the running function alive until it
    // returns.
    raw->registerHandler("once",
                         [raw, state = std::move(typeState), &typeStateAliveInCall, &typeWatch](const QJsonObject&) {
                             raw->unregisterHandler("once");
                             typeStateAliveInCall = !typeWatch.expired() && ++*state == 1;
                         });
    auto allState = std::make_shared<int>(0);
    const std::weak_ptr<int> allWatch = allState;
    bool allStateAliveInCall = false;
    raw->registerHandler([this, raw, state = std::move(allState), &allStateAliveInCall, &allWatch](const QJsonObject&) {
        // The handler of all replaces itself from inside its own call.
        raw->registerHandler(recorder("replacement"));
        allStateAliveInCall = !allWatch.expired() && ++*state == 1;
    });

    // Both handlers run here; afterwards both states are gone, so the removed and replaced
    // function objects were destroyed once their calls ended.
    deliver(R"({"type":"once"})");
    EXPECT_TRUE(typeStateAliveInCall);
    EXPECT_TRUE(allStateAliveInCall);
    EXPECT_TRUE(typeWatch.expired());
    EXPECT_TRUE(allWatch.expired());

    // "once" is no longer registered, so only the replacement handler of all records the second
    // message.
    deliver(R"({"type":"once"})");
    EXPECT_THAT(calls, ElementsAre("replacement:once"));
}
