/*
 * Exercises WebSocketServer end to end over loopback. Each test makes a server listen on a port
 * from testsupport::freePort(), connects real QWebSocket clients or a raw socket that never reads,
 * and watches three things: the clientConnected and clientDisconnected signals, the log through
 * LogCapture, and the binary frames the clients receive. The helpers retry port selection because
 * a port found free may be taken before listen() runs. PortHold binds the loopback addresses that
 * the server must not own, so refused connections really are refused. Every wait goes through
 * QTest::qWaitFor, which spins the event loop so that server and clients make progress on the one
 * test thread.
 */
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "exception/ErrorInfo.h"
#include "exception/KeyInfo.h"
#include "exception/MissingEntity.h"
#include "websocket/NetworkError.h"
#include "websocket/WebSocketServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using appkit::logger::SeverityLevel;
using http::WebSocketServer;
using testsupport::LogCapture;

namespace {

// Upper bound for each event-loop wait; checks that something does not happen use a shorter wait
// of their own.
constexpr int waitLimit = 10000; // ms

// Binding a listener to ::1 on an ephemeral port (0) fails where the host has no IPv6 loopback;
// the probe stops listening when it goes out of scope.
bool ipv6LoopbackAvailable()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

/// A server listening on a free port of the host.
struct Listening
{
    // Null when no port could be found, so every test asserts it before use.
    std::unique_ptr<WebSocketServer> server;
    // Stays 0 when server is null.
    int port = 0;
};

// Makes five attempts, each with a fresh port, because another process may take the port between
// freePort() and listen(); only a NetworkError from listen() leads to a retry. After five failures
// it records a non-fatal failure and returns an empty Listening with a null server.
Listening listenOnFreePort(const QString& host)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = testsupport::freePort();
        auto server = std::make_unique<WebSocketServer>(http::ConnectionSettings{host, port}, nullptr);
        try {
            server->listen();
            return {std::move(server), port};
        } catch (const exception::NetworkError&) {
            // taken meanwhile: try another one
        }
    }
    ADD_FAILURE() << "no free port for " << host.toStdString();
    return {};
}

/// The loopback address of one family bound on a port without listening: a connection there is
/// refused, and while it is held no other process can listen there (it sets no SO_REUSEADDR),
/// not even one that found the port free in the other family.
class PortHold
{
public:
    // Binds without calling listen(), so a connection to this address and port is refused; m_held
    // stays false when bind fails, for example when the port is already in use in that family.
    PortHold(bool ipv6, int port)
        : m_socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (ipv6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            address.sin6_addr = in6addr_loopback;
            m_held = ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_held = ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        }
    }
    // Closing the descriptor releases the port.
    ~PortHold() { ::close(m_socket); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    bool held() const { return m_held; }

private:
    int m_socket;
    bool m_held = false;
};

/// A server listening on a free port of the host, with the loopback addresses that it does not
/// listen on held on that port (see PortHold): free ports are found in IPv4 only, and another test
/// process may be listening on the same port in IPv6, which a refused connection must not reach.
struct HeldListening
{
    Listening listening;
    std::vector<std::unique_ptr<PortHold>> holds;
};

// Makes up to 20 attempts. Each one holds the requested families first and only then lets the
// server listen. A failed attempt drops result, which closes its holds and releases the port. On
// success the holds live as long as the returned HeldListening.
HeldListening listenBesideHolds(const QString& host, bool holdIpv4, bool holdIpv6)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = testsupport::freePort();
        HeldListening result;
        if (holdIpv4) {
            result.holds.push_back(std::make_unique<PortHold>(false, port));
        }
        if (holdIpv6) {
            result.holds.push_back(std::make_unique<PortHold>(true, port));
        }
        // A hold that could not bind means the port is taken in that family, so the server would
        // share it with another process.
        if (!std::all_of(result.holds.begin(), result.holds.end(), [](const auto& hold) { return hold->held(); })) {
            continue; // in use in the other family: try another one
        }
        auto server = std::make_unique<WebSocketServer>(http::ConnectionSettings{host, port}, nullptr);
        try {
            server->listen();
            result.listening = {std::move(server), port};
            return result;
        } catch (const exception::NetworkError&) {
            // taken meanwhile: try another one
        }
    }
    ADD_FAILURE() << "no free port for " << host.toStdString();
    return {};
}

/// A QWebSocket client that keeps what it receives.
class Client
{
public:
    // The signals are connected before open(), so no early message or error is missed; the socket
    // is also the receiver, so the handlers go away with it. open() only starts the handshake, and
    // the connection completes in the event loop.
    Client(const QString& host, int port)
    {
        QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived, &m_socket,
                         [this](const QByteArray& message) { binary.push_back(message); });
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString&) { ++texts; });
        QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &m_socket,
                         [this](QAbstractSocket::SocketError) { failed = true; });
        QUrl url;
        url.setScheme(QStringLiteral("ws"));
        url.setHost(host);
        url.setPort(port);
        m_socket.open(url);
    }

    /// Whether the connection was accepted (false once it has been refused or timed out).
    bool waitConnected()
    {
        // Also stops on the error signal, so a refused connection returns at once instead of after
        // waitLimit; the wait's own result is ignored because the state is checked again.
        static_cast<void>(QTest::qWaitFor([this]() { return connected() || failed; }, waitLimit));
        return connected();
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    /// The id under which the server knows this client.
    QString id() const
    {
        return QStringLiteral("%1:%2").arg(m_socket.localAddress().toString()).arg(m_socket.localPort());
    }

    bool waitForMessages(std::size_t count)
    {
        // Counts binary messages only; text messages never satisfy it.
        return QTest::qWaitFor([this, count]() { return binary.size() >= count; }, waitLimit);
    }

    QWebSocket& socket() { return m_socket; }

    // Binary messages in arrival order; text messages are only counted.
    std::vector<QByteArray> binary;
    int texts = 0;
    bool failed = false;

private:
    QWebSocket m_socket;
};

// Uses a throwaway client that closes when it is destroyed on return.
bool connects(const QString& host, int port)
{
    Client client(host, port);
    return client.waitConnected();
}

// The exact bytes that the server is expected to send for an object.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

/// A WebSocket client that completes the opening handshake and then never reads: what the
/// server sends piles up in its buffers.
class StalledClient
{
public:
    // Shrinks the receive buffer before connecting, so less of the server's output is absorbed
    // before the server's writes back up. The upgrade request is sent once, and the response is
    // never read.
    explicit StalledClient(int port)
    {
        const int small = 4096;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes a loopback connection without the server's event loop.
        EXPECT_EQ(::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n";
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        EXPECT_EQ(::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    ~StalledClient() { ::close(m_socket); }

    StalledClient(const StalledClient&) = delete;
    StalledClient& operator=(const StalledClient&) = delete;

    QString id() const
    {
        // The local port is assigned by the kernel at connect, so getsockname reads it back; the
        // address part is fixed because the socket always connects from IPv4 loopback.
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        return QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
    }

private:
    // A default member initializer runs before the constructor body, so the socket exists by the
    // time setsockopt and connect use it.
    int m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
};

} // namespace

// Two clients connect. Each must be reported and logged at Info under an id that matches its local
// endpoint. One then closes: its id must come with clientDisconnected, and a send to it must throw
// MissingEntity, while the other client still receives. The server listens on "localhost", which
// accepts IPv4 loopback.
TEST(WebSocketServer, ReportsClientsByPeerIdAsTheyComeAndGo)
{
    Listening listening = listenOnFreePort("localhost");
    ASSERT_TRUE(listening.server);
    WebSocketServer& server = *listening.server;
    QSignalSpy connected(&server, &WebSocketServer::clientConnected);
    QSignalSpy disconnected(&server, &WebSocketServer::clientDisconnected);
    LogCapture log;

    Client first("127.0.0.1", listening.port);
    Client second("127.0.0.1", listening.port);
    ASSERT_TRUE(first.waitConnected());
    ASSERT_TRUE(second.waitConnected());
    // A client reaches ConnectedState before the server emits clientConnected, so the signal is
    // awaited separately.
    ASSERT_TRUE(QTest::qWaitFor([&connected]() { return connected.size() == 2; }, waitLimit));
    const QStringList ids{connected.at(0).at(0).toString(), connected.at(1).at(0).toString()};
    EXPECT_NE(ids.at(0), ids.at(1));
    EXPECT_TRUE(ids.contains(first.id())) << ids.join(' ').toStdString() << " / " << first.id().toStdString();
    EXPECT_TRUE(ids.contains(second.id()));
    // Requires an exact match among the Info records, so a line with extra text after the id does
    // not count.
    const auto logged = [&log](const std::string& line) {
        const auto records = log.find(SeverityLevel::Info, line);
        return std::any_of(records.begin(), records.end(),
                           [&line](const auto& record) { return record.message == line; });
    };
    for (const Client* client : {&first, &second}) {
        EXPECT_TRUE(logged("Websocket client connected from: " + client->id().toStdString()));
    }

    const QString departed = second.id();
    second.socket().close();
    ASSERT_TRUE(QTest::qWaitFor([&disconnected]() { return disconnected.size() == 1; }, waitLimit));
    EXPECT_EQ(disconnected.at(0).at(0).toString(), departed);
    EXPECT_TRUE(logged("Websocket client disconnected: " + departed.toStdString()));
    // Reading KeyInfo with an empty default shows that the departed id was attached as the key.
    try {
        server.send(departed, QJsonObject{{"type", "late"}});
        ADD_FAILURE() << "send to a departed client did not throw";
    } catch (const exception::MissingEntity& error) {
        EXPECT_EQ(exception::info<exception::KeyInfo>(error, std::string()), departed.toStdString());
    }
    server.send(first.id(), QJsonObject{{"type", "still_here"}});
    ASSERT_TRUE(first.waitForMessages(1));
}

// Closing the QWebSocketServer that WebSocketServer owns as a child makes the server drop its
// clients, though their sockets stay open.
TEST(WebSocketServer, ClosingTheSocketServerForgetsClientsThatStayConnected)
{
    Listening listening = listenOnFreePort("127.0.0.1");
    ASSERT_TRUE(listening.server);
    WebSocketServer& server = *listening.server;
    QSignalSpy connected(&server, &WebSocketServer::clientConnected);
    QSignalSpy disconnected(&server, &WebSocketServer::clientDisconnected);
    Client client("127.0.0.1", listening.port);
    ASSERT_TRUE(client.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&connected]() { return connected.size() == 1; }, waitLimit));

    const QString id = client.id();
    // Each probe made while the id is still known really sends a message, which is why the client
    // later gets exactly one.
    const auto forgotten = [&server, &id]() {
        try {
            server.send(id, QJsonObject{{"type", "forgotten"}});
            return false;
        } catch (const exception::MissingEntity&) {
            return true;
        }
    };
    // The socket server announces its closing on a later pass of the loop.
    server.findChild<QWebSocketServer*>()->close();
    ASSERT_TRUE(QTest::qWaitFor(forgotten, waitLimit));
    // A broadcast after the forgetting reaches nobody; the 300 ms wait that follows confirms no
    // second message arrives.
    server.broadcast(QJsonObject{{"type", "nobody"}});
    ASSERT_TRUE(client.waitForMessages(1)); // the send() that ran before the closing was announced
    EXPECT_FALSE(QTest::qWaitFor([&client]() { return client.binary.size() > 1; }, 300));
    EXPECT_TRUE(client.connected());

    // The socket still reports its end.
    client.socket().close();
    // The client's own close still yields clientDisconnected with the same id.
    ASSERT_TRUE(QTest::qWaitFor([&disconnected]() { return disconnected.size() == 1; }, waitLimit));
    EXPECT_EQ(disconnected.at(0).at(0).toString(), id);
}

// Skipped without ::1. The id is the address and port joined by one colon, so "::1:port" has
// exactly three colons: two from the address and one separator.
TEST(WebSocketServer, Ipv6PeerIdKeepsTheAddressUnbracketed)
{
    if (!ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    Listening listening = listenOnFreePort("::1");
    ASSERT_TRUE(listening.server);
    QSignalSpy connected(listening.server.get(), &WebSocketServer::clientConnected);

    Client client("::1", listening.port);
    ASSERT_TRUE(client.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&connected]() { return connected.size() == 1; }, waitLimit));
    const QString id = connected.at(0).at(0).toString();
    EXPECT_EQ(id, QStringLiteral("::1:%1").arg(client.socket().localPort()));
    EXPECT_EQ(id.count(':'), 3);

    listening.server->send(id, QJsonObject{{"type", "v6"}});
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.binary.at(0), compact({{"type", "v6"}}));
}

TEST(WebSocketServer, SendsEachObjectAsOneBinaryMessageOfCompactJson)
{
    // A broadcast made before any client connects must not be queued for later clients.
    Listening listening = listenOnFreePort("127.0.0.1");
    ASSERT_TRUE(listening.server);
    WebSocketServer& server = *listening.server;
    // Runs before anyone is connected: sends nothing, and nothing waits for later clients.
    server.broadcast(QJsonObject{{"type", "nobody"}});
    QCoreApplication::processEvents();

    Client first("127.0.0.1", listening.port);
    Client second("127.0.0.1", listening.port);
    // Created after the clients are constructed but before any connection completes, because that
    // needs the event loop.
    QSignalSpy connected(&server, &WebSocketServer::clientConnected);
    ASSERT_TRUE(first.waitConnected());
    ASSERT_TRUE(second.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&connected]() { return connected.size() == 2; }, waitLimit));

    // Non-ASCII text, escaped quotes, a null and an empty string check that the bytes match
    // compact() exactly.
    const QJsonObject news{{"type", "news"},
                           {"text", "π ≈ 3.14 \"quoted\""},
                           {"list", QJsonArray{1, 2.5, true}},
                           {"nested", QJsonObject{{"z", QJsonValue::Null}, {"a", ""}}}};
    const QJsonObject direct{{"type", "direct"}};
    // An object without "type" is still sent.
    const QJsonObject last{{"no_type", 1}};
    server.broadcast(news);
    server.send(first.id(), direct);
    server.broadcast(last);

    ASSERT_TRUE(first.waitForMessages(3));
    ASSERT_TRUE(second.waitForMessages(2));
    // first gets the broadcasts and the direct send in call order; second gets only the two
    // broadcasts.
    EXPECT_EQ(first.binary, (std::vector<QByteArray>{compact(news), compact(direct), compact(last)}));
    EXPECT_EQ(second.binary, (std::vector<QByteArray>{compact(news), compact(last)}));
    // No client received any text frame.
    EXPECT_EQ(first.texts + second.texts, 0);
}

// Each case gives a host and the loopback families that must accept connections. listenBesideHolds
// holds the families that must refuse, IPv6 only where ::1 exists. The log must name the host as
// configured, for example "any", followed by the port.
TEST(WebSocketServer, HostKeywordsAndAddresses)
{
    struct Case
    {
        const char* host;
        bool acceptsIpv4;
        bool acceptsIpv6;
    };
    const Case cases[] = {
        {"any", true, true},
        {"localhost", true, false},
        {"127.0.0.1", true, false},
        {"::1", false, true},
    };
    const bool ipv6 = ipv6LoopbackAvailable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        if (!ipv6 && QString(c.host) == "::1") {
            continue;
        }
        LogCapture log;
        // The holds stay alive with held until the end of the iteration, so both connection checks
        // run against them.
        const HeldListening held = listenBesideHolds(c.host, !c.acceptsIpv4, ipv6 && !c.acceptsIpv6);
        const Listening& listening = held.listening;
        ASSERT_TRUE(listening.server);
        EXPECT_TRUE(log.contains(SeverityLevel::Info, "Websocket server listening on: " + std::string(c.host) + ":"
                                                          + std::to_string(listening.port)));
        EXPECT_EQ(connects("127.0.0.1", listening.port), c.acceptsIpv4);
        if (ipv6) {
            EXPECT_EQ(connects("::1", listening.port), c.acceptsIpv6);
        }
    }
}

// Each case must throw a NetworkError whose NetworkInfo contains the case's text, log a Warning,
// and leave nothing listening on the free port.
TEST(WebSocketServer, ListenRefusesHostsAndPortsItCannotUse)
{
    const int port = testsupport::freePort();
    struct Case
    {
        const char* name;
        QString host;
        int port;
        std::string info; ///< part of the NetworkInfo
    };
    // An empty host appears quoted in the info. port + 65536 keeps the same low 16 bits: 40000
    // becomes 105536, which would wrap to 40000, so it must be rejected rather than truncated.
    const Case cases[] = {
        {"keywords are case-sensitive", "Localhost", port, "Localhost"},
        {"upper-case any", "ANY", port, "ANY"},
        {"host name", "local host", port, "local host"},
        {"empty host", "", port, "\"\""},
        {"octet past 255", "256.0.0.1", port, "256.0.0.1"},
        {"negative port", "127.0.0.1", -1, "-1"},
        {"port that would wrap onto a free one", "127.0.0.1", port + 65536, std::to_string(port + 65536)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        WebSocketServer server(http::ConnectionSettings{c.host, c.port}, nullptr);
        try {
            server.listen();
            ADD_FAILURE() << "listen did not throw";
        } catch (const exception::NetworkError& error) {
            EXPECT_NE(exception::info<exception::NetworkInfo>(error, std::string()).find(c.info), std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(log.contains(SeverityLevel::Warning, "Websocket server listen failed with "));
        // Shows that no case ended up listening on the shared free port, including those whose
        // port would wrap onto it.
        EXPECT_FALSE(connects("127.0.0.1", port));
    }
}

// A second server on a busy port must throw, with the same text that a bare QWebSocketServer gives
// for that bind, and log exactly one Warning holding the error code and text. The same object must
// then listen once the holder is gone.
TEST(WebSocketServer, BusyPortFailsAndListeningCanBeRetried)
{
    Listening holder = listenOnFreePort("127.0.0.1");
    ASSERT_TRUE(holder.server);
    WebSocketServer second(http::ConnectionSettings{"127.0.0.1", holder.port}, nullptr);
    QSignalSpy secondConnected(&second, &WebSocketServer::clientConnected);
    {
        LogCapture log;
        try {
            second.listen();
            ADD_FAILURE() << "listen on a busy port did not throw";
        } catch (const exception::NetworkError& error) {
            const std::string text = exception::info<exception::NetworkInfo>(error, std::string());
            EXPECT_FALSE(text.empty());
            // The code and text that Qt's socket server gives for the same failure.
            QWebSocketServer bare(QStringLiteral("probe"), QWebSocketServer::NonSecureMode);
            ASSERT_FALSE(bare.listen(QHostAddress("127.0.0.1"), static_cast<quint16>(holder.port)));
            ASSERT_NE(static_cast<int>(bare.error()), 0);
            EXPECT_EQ(text, bare.errorString().toStdString());
            const auto records = log.find(SeverityLevel::Warning, "");
            // Exactly one Warning was captured for the failed listen.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records.front().message, "Websocket server listen failed with "
                                                   + std::to_string(static_cast<int>(bare.error())) + " (" + text
                                                   + ")");
        }
    }
    QSignalSpy holderConnected(holder.server.get(), &WebSocketServer::clientConnected);
    // Connections on the port go to the holder and never to the failed server.
    ASSERT_TRUE(connects("127.0.0.1", holder.port));
    ASSERT_TRUE(QTest::qWaitFor([&holderConnected]() { return holderConnected.size() == 1; }, waitLimit));
    EXPECT_EQ(secondConnected.size(), 0);

    // Destroying the holder frees the port.
    holder.server.reset();
    ASSERT_NO_THROW(second.listen());
    Client client("127.0.0.1", holder.port);
    ASSERT_TRUE(client.waitConnected());
    EXPECT_TRUE(QTest::qWaitFor([&secondConnected]() { return secondConnected.size() == 1; }, waitLimit));
}

// A message of exactly maxIncomingMessageSize bytes is read and ignored. One byte more must close
// the client with CloseCodeTooMuchData and report it disconnected under its id.
TEST(WebSocketServer, ClosesClientsThatSendOversizedMessages)
{
    Listening listening = listenOnFreePort("127.0.0.1");
    ASSERT_TRUE(listening.server);
    QSignalSpy disconnected(listening.server.get(), &WebSocketServer::clientDisconnected);
    Client talker("127.0.0.1", listening.port);
    ASSERT_TRUE(talker.waitConnected());

    // What fits the limit is read and dropped; the client stays.
    talker.socket().sendTextMessage(QStringLiteral("hello"));
    talker.socket().sendBinaryMessage(QByteArray(WebSocketServer::maxIncomingMessageSize, 'x'));
    listening.server->broadcast(QJsonObject{{"type", "after_small"}});
    // Receiving this broadcast while still connected shows the client is still served after its
    // own messages.
    ASSERT_TRUE(talker.waitForMessages(1));
    EXPECT_TRUE(talker.connected());

    const QString id = talker.id();
    talker.socket().sendBinaryMessage(QByteArray(WebSocketServer::maxIncomingMessageSize + 1, 'x'));
    ASSERT_TRUE(QTest::qWaitFor([&disconnected]() { return disconnected.size() == 1; }, waitLimit));
    EXPECT_EQ(disconnected.at(0).at(0).toString(), id);
    EXPECT_TRUE(QTest::qWaitFor([&talker]() { return !talker.connected(); }, waitLimit));
    EXPECT_EQ(talker.socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A reading client and a stalled one get large broadcasts until one is dropped or limit is
// reached. Only the stalled client may be dropped, with its id in a Warning, and no client socket
// may ever queue more than maxUnsentBytes.
TEST(WebSocketServer, ClosesAClientThatStopsReading)
{
    Listening listening = listenOnFreePort("127.0.0.1");
    ASSERT_TRUE(listening.server);
    WebSocketServer& server = *listening.server;
    QSignalSpy connected(&server, &WebSocketServer::clientConnected);
    QSignalSpy disconnected(&server, &WebSocketServer::clientDisconnected);

    Client reader("127.0.0.1", listening.port);
    ASSERT_TRUE(reader.waitConnected());
    std::size_t received = 0;
    // Disconnecting every handler of the signal removes Client's handler that stores each message,
    // so 64 KiB copies do not pile up; a counter replaces it.
    QObject::disconnect(&reader.socket(), &QWebSocket::binaryMessageReceived, nullptr, nullptr);
    QObject::connect(&reader.socket(), &QWebSocket::binaryMessageReceived, &reader.socket(),
                     [&received](const QByteArray&) { ++received; });
    StalledClient stalled(listening.port);
    ASSERT_TRUE(QTest::qWaitFor([&connected]() { return connected.size() == 2; }, waitLimit));

    LogCapture log;
    const QJsonObject big{{"type", "big"}, {"data", QString(64 * 1024, 'd')}};
    // Compact output sorts the keys, giving 9 + 65536 + 15 = 65560 bytes.
    const qint64 messageSize = compact(big).size();
    // Far more than the cap and every kernel buffer on the way hold together.
    const std::size_t limit = 4 * WebSocketServer::maxUnsentBytes / messageSize;
    qint64 mostUnsent = 0;
    std::size_t sent = 0;
    while (disconnected.isEmpty() && sent < limit) {
        server.broadcast(big);
        ++sent;
        QCoreApplication::processEvents();
        // The reader keeps up within a few objects, so only the stalled client falls behind.
        ASSERT_TRUE(QTest::qWaitFor([&received, sent]() { return received + 64 >= sent; }, waitLimit));
        // The server's client sockets are its QWebSocket children; the largest queued byte count
        // is sampled after each broadcast.
        for (const QWebSocket* socket : server.findChildren<QWebSocket*>()) {
            mostUnsent = std::max(mostUnsent, socket->bytesToWrite());
        }
    }
    // The loop must end on the disconnect, not on the limit.
    ASSERT_EQ(disconnected.size(), 1) << sent << " objects broadcast";
    EXPECT_EQ(disconnected.at(0).at(0).toString(), stalled.id());
    EXPECT_TRUE(log.contains(SeverityLevel::Warning, stalled.id().toStdString()));
    EXPECT_LE(mostUnsent, WebSocketServer::maxUnsentBytes);

    // The reading client is not affected.
    server.broadcast(big);
    // received equal to sent + 1 shows the reader got every object, including this one.
    EXPECT_TRUE(QTest::qWaitFor([&received, sent]() { return received == sent + 1; }, waitLimit)) << received;
    EXPECT_TRUE(reader.connected());
}
