/*
 * Exercises the lifecycle of HttpServer over real loopback sockets: failing to listen on a taken
 * port, destruction racing with listen or with a request in progress, serving beside slow and busy
 * clients, the socket options set, and keep-alive. Because the test and the server share one
 * process, the helpers inspect the server's own sockets through /proc/self/fd with getsockname,
 * getpeername and getsockopt. SharingListener holds a port the way a default-option server would,
 * and FailureCounter collects listenFailure codes across threads under a mutex. Each test talks to
 * the server through RawConnection or an httplib client.
 */
#include "LoopbackServer.h"

#include "LogCapture.h"
#include "TestHelpers.h"
#include "httpconnector/HttpServer.h"

#include <gtest/gtest.h>

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using appkit::logger::SeverityLevel;
using http::HttpMethod;
using http::HttpServer;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::RawConnection;

namespace {

using namespace std::chrono_literals;

// Fills an IPv4 address through the given query, either getsockname or getpeername, and returns
// its port in host order. It returns -1 when the call fails or the address is not AF_INET, so
// pipes, files and IPv6 sockets among the scanned descriptors never match a port.
int portOf(int socket, int (*name)(int, sockaddr*, socklen_t*))
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (name(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// The return code of getsockopt is ignored, so a failed call leaves the initial -1, which differs
// from both 0 and 1 and makes the callers' checks fail.
int option(int socket, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    ::getsockopt(socket, level, name, &value, &length);
    return value;
}

/// The socket of this process bound to the local port, either listening (peerPort 0) or
/// connected to the peer port: the test and the server share the process.
int findSocket(int localPort, int peerPort)
{
    // Each entry of /proc/self/fd is named by a descriptor number. Non-socket descriptors drop out
    // at the port check.
    for (const QString& entry :
         QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const int fd = entry.toInt();
        if (portOf(fd, ::getsockname) != localPort) {
            continue;
        }
        const bool listening = option(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
        // Both ends of a loopback connection live in this process. The client's socket has the
        // client port as its local port, so requiring the local port to be the server's and the
        // peer port to be the client's selects the server's accepted socket and never the
        // client's.
        if (peerPort == 0 ? listening : !listening && portOf(fd, ::getpeername) == peerPort) {
            return fd;
        }
    }
    return -1;
}

/// A listening socket that, like a server with the library's default options, lets others
/// share its port.
class SharingListener
{
public:
    // Binds to port 0 on loopback, so the kernel picks a free port; port() reports it. Both reuse
    // options are set before bind, because they only take effect then. EXPECT rather than ASSERT
    // lets a failure be reported from inside a constructor.
    SharingListener()
    {
        const int yes = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_socket, 5), 0);
    }
    ~SharingListener() { ::close(m_socket); }

    int port() const { return portOf(m_socket, ::getsockname); }

private:
    // Created in the member initializer, so the socket exists before the constructor body
    // configures it. The destructor closes it.
    int m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
};

/// Counts listenFailure emissions; they arrive on the listener thread.
class FailureCounter
{
public:
    // DirectConnection runs the lambda on the emitting listener thread, so no event loop is needed
    // in the test thread. The lambda holds its own shared_ptr to the state, which stays valid even
    // if the counter goes first, and the server as context object drops the connection with the
    // server.
    explicit FailureCounter(HttpServer& server)
    {
        QObject::connect(
            &server, &HttpServer::listenFailure, &server,
            [state = m_state](int code) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->codes.push_back(code);
                state->changed.notify_all();
            },
            Qt::DirectConnection);
    }

    // Waits at most 10 s for the first code and returns every code recorded by then. On a time-out
    // the result is empty, so a comparison with {-1} fails both on a time-out and on a second
    // emission.
    std::vector<int> waitForOne() const
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [state = m_state.get()] { return !state->codes.empty(); });
        return m_state->codes;
    }

    std::vector<int> codes() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->codes;
    }

private:
    struct State
    {
        std::mutex mutex; ///< guards codes
        std::condition_variable changed;
        std::vector<int> codes;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The two-byte body matches Content-Length: 2 exactly, so several copies can follow each other on
// one kept-alive connection.
const std::string echoRequest = "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{}";

void addEcho(HttpServer& server)
{
    server.addRoute(HttpMethod::POST, "echo", [](const QJsonObject& request) { return request; });
}

} // namespace

// The port is taken two ways: by a listener with SO_REUSEADDR and SO_REUSEPORT, and by another
// HttpServer. In each case the test expects one listenFailure of -1, and both the Info "listening"
// line and the Fatal line in the log.
TEST(HttpServerLifecycle, ListenFailureWhenThePortIsTaken)
{
    SharingListener sharing;
    LoopbackServer first(addEcho);
    const int ports[] = {sharing.port(), first.port()};
    for (const int port : ports) {
        SCOPED_TRACE(port);
        LogCapture log;
        {
            // The inner scope destroys the failed server before the next port is tried and before
            // the first server is checked.
            HttpServer second({"127.0.0.1", port}, nullptr, nullptr);
            FailureCounter failures(second);
            second.listen();
            EXPECT_EQ(failures.waitForOne(), std::vector<int>{-1});
            EXPECT_TRUE(
                log.contains(SeverityLevel::Info, "Http server is listening on 127.0.0.1:" + std::to_string(port)));
            EXPECT_TRUE(
                log.contains(SeverityLevel::Fatal, "Can't listen host: 127.0.0.1 port: " + std::to_string(port)));
        }
    }
    // The first server still has its port to itself.
    RawConnection connection(first.port());
    connection.send(echoRequest);
    EXPECT_EQ(connection.readReply().status, 200);
}

TEST(HttpServerLifecycle, DestructionRightAfterListenReturns)
{
    SharingListener taken;
    // Two hundred rounds make a race between listen() returning and destruction likely to show as
    // a crash or a hang. Even rounds use a free port, so the listener thread is still running when
    // the server is destroyed.
    for (int round = 0; round < 200; ++round) {
        // Every other round the bind fails, so the listener thread ends on its own.
        const int port = round % 2 == 0 ? testsupport::freePort() : taken.port();
        HttpServer server({"127.0.0.1", port}, nullptr, nullptr);
        addEcho(server);
        server.listen();
    }
}

TEST(HttpServerLifecycle, DestructionWaitsForTheRequestInProgress)
{
    std::promise<void> entered;
    std::atomic<bool> destroying{false};
    LoopbackServer loopback([&entered, &destroying](HttpServer& server) {
        server.addRoute(HttpMethod::POST, "slow", [&entered, &destroying]() {
            // Signals that the handler is running, polls until destruction has begun (10 s at
            // most), then sleeps another 50 ms. The reply is therefore produced while the
            // destructor is already waiting.
            entered.set_value();
            for (int wait = 0; wait < 1000 && !destroying; ++wait) {
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(50ms);
            return QJsonObject{{"done", true}};
        });
    });
    FailureCounter failures(loopback.server());
    // The client is captured by value, and mutable is needed because Post is not const.
    auto reply = std::async(std::launch::async, [client = loopback.client()]() mutable {
        return client.Post("/api/v1/slow", "", "application/json");
    });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    destroying = true;
    loopback.destroy();

    // The request in progress must still get its full 200 reply, and shutting down must not emit
    // listenFailure.
    const auto result = reply.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"done":true})");
    EXPECT_TRUE(failures.codes().empty());
}

TEST(HttpServerLifecycle, DestructionEndsIdleAndUnfinishedConnectionsAtOnce)
{
    std::future<void> destroyed;
    LoopbackServer loopback(addEcho);
    RawConnection idle(loopback.port());
    idle.send(echoRequest);
    ASSERT_EQ(idle.readReply().status, 200);
    {
        // Each keeps its connection busy for as long as it keeps sending.
        testsupport::SlowClients slow(loopback.port(), 4);
        // Gives the four slow clients time to connect and start sending before destruction begins.
        std::this_thread::sleep_for(100ms);
        // Destroys on another thread, so a destructor that blocks on a connection shows up as a
        // time-out instead of hanging the test.
        destroyed = std::async(std::launch::async, [&loopback] { loopback.destroy(); });
        EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    }
    // The idle keep-alive connection from the start must have been closed by the server during
    // destruction.
    EXPECT_TRUE(idle.closedByPeer());
}

TEST(HttpServerLifecycle, AnswersBesideSlowClientsAndBusyHandlers)
{
    constexpr int slowCount = 64;
    constexpr int busyCount = 64;
    std::atomic<int> entered{0};
    std::atomic<bool> released{false};
    LoopbackServer loopback([&entered, &released](HttpServer& server) {
        addEcho(server);
        server.addRoute(HttpMethod::POST, "busy", [&entered, &released]() {
            ++entered;
            // Each busy handler holds its worker for up to 30 s unless released.
            for (int wait = 0; wait < 3000 && !released; ++wait) {
                std::this_thread::sleep_for(10ms);
            }
            return QJsonObject();
        });
    });
    // Each kind from an address of its own, as one address may hold only its share of connections.
    testsupport::SlowClients slow(loopback.port(), slowCount, 1s, "127.0.0.2");
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < busyCount; ++i) {
        busy.push_back(std::make_unique<RawConnection>(loopback.port(), 10s, "127.0.0.3"));
        busy.back()->send("POST /api/v1/busy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    }
    // All 64 busy handlers must be running at once, beside the 64 slow connections from 127.0.0.2.
    EXPECT_TRUE(testsupport::waitFor([&entered] { return entered == busyCount; }, 20s));

    RawConnection probe(loopback.port(), 10s);
    probe.send(echoRequest);
    EXPECT_EQ(probe.readReply().status, 200);

    // After release, every busy connection must get its 200 reply.
    released = true;
    for (const auto& connection : busy) {
        EXPECT_EQ(connection->readReply().status, 200);
    }
}

TEST(HttpServerLifecycle, SocketsReuseTheAddressOnlyAndSendWithoutDelay)
{
    LoopbackServer loopback(addEcho);
    RawConnection connection(loopback.port());
    connection.send(echoRequest);
    ASSERT_EQ(connection.readReply().status, 200);

    const int listening = findSocket(loopback.port(), 0);
    ASSERT_NE(listening, -1);
    EXPECT_EQ(option(listening, SOL_SOCKET, SO_REUSEADDR), 1);
    // Unlike SharingListener, the server's listening socket reuses only the address and not the
    // port, so a second server cannot share its port.
    EXPECT_EQ(option(listening, SOL_SOCKET, SO_REUSEPORT), 0);

    // The connection stays open (keep-alive), so the server's end of it is still there.
    const int accepted = findSocket(loopback.port(), connection.localPort());
    ASSERT_NE(accepted, -1);
    EXPECT_EQ(option(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(HttpServerLifecycle, KeepsConnectionsAlive)
{
    LoopbackServer loopback(addEcho);
    RawConnection connection(loopback.port());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        connection.send(echoRequest);
        const auto reply = connection.readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.header("connection"), "close");
    }
    // Requests sent back to back in one write are each answered.
    connection.send(echoRequest + echoRequest);
    // Two pipelined requests in one write must give two replies, in order.
    EXPECT_EQ(connection.readReply().status, 200);
    EXPECT_EQ(connection.readReply().status, 200);
}

TEST(HttpServerLifecycle, ServesEightRequestsAtOnce)
{
    constexpr int concurrent = 8;
    std::mutex mutex; // guards arrived
    std::condition_variable changed;
    int arrived = 0;
    LoopbackServer loopback([&mutex, &changed, &arrived](HttpServer& server) {
        // A rendezvous: each call waits, with the lock released, until all eight calls have
        // arrived. Every body reads 8 only if the server runs eight handlers at the same time.
        // With fewer workers the waits time out after 20 s and the bodies report a smaller count.
        server.addRoute(HttpMethod::POST, "meet", [&mutex, &changed, &arrived]() {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            changed.notify_all();
            changed.wait_for(lock, 20s, [&arrived] { return arrived >= concurrent; });
            return QJsonObject{{"arrived", arrived}};
        });
    });
    std::vector<std::future<httplib::Result>> replies;
    for (int i = 0; i < concurrent; ++i) {
        replies.push_back(std::async(std::launch::async, [client = loopback.client()]() mutable {
            return client.Post("/api/v1/meet", "", "application/json");
        }));
    }
    for (auto& reply : replies) {
        const auto result = reply.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, R"({"arrived":8})");
    }
}
