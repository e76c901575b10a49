#include "GuardedServer.h"

#include "LogCapture.h"
#include "LoopbackServer.h"
#include "TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using appkit::logger::SeverityLevel;
using http::GuardedServer;
using ::testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::RawConnection;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t largeBody = 16 * 1024;

GuardedServer::Limits limits(std::size_t workers, std::size_t maxConnections, std::size_t descriptorReserve = 0)
{
    // One large body fills the budget (weighed at its length), of which one address may hold
    // half (or one body alone); a body must keep up 4 KiB/s once 300 ms have passed, a reply
    // 4 KiB/s once 1 s has passed.
    return {1024 * 1024, 1024,           largeBody,         1,      1024 * 1024,
            workers,     maxConnections, descriptorReserve, 300ms,  4096,
            64,          largeBody / 2,  512 * 1024,        1000ms, 4096};
}

std::string post(const std::string& path, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size())
           + "\r\n\r\n" + body;
}

/// A POST /echo head of exactly size bytes (its last CRLF included) with a body of "ok".
std::string headOfSize(std::size_t size)
{
    std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n";
    // Lines of at most 8 KiB fill it up to the last line, which takes what is left.
    while (size - head.size() - 2 > 8192) {
        head += "X-Pad: " + std::string(8192 - 9, 'p') + "\r\n";
    }
    const std::size_t left = size - head.size() - 2;
    head += "X-End: " + std::string(left - 9, 'e') + "\r\n\r\n";
    return head;
}

/// A GuardedServer on a free loopback port, with "/echo" answering its body, "/big" a reply of
/// as many bytes as its body says, and "/block" answering once release() is called (or 20 s
/// pass). A kept-alive connection waits 30 s for its next request; a reader that takes nothing
/// for 2 s has its reply cut.
class ServerRun
{
public:
    explicit ServerRun(const GuardedServer::Limits& limits,
                       std::chrono::milliseconds headTimeLimit = GuardedServer::defaultHeadTimeLimit,
                       std::chrono::seconds readLimit = 5s)
        : m_server(limits, [](const std::string& method, const std::string& /*path*/) { return method == "POST"; })
    {
        m_server.setHeadTimeLimit(headTimeLimit);
        m_server.set_read_timeout(readLimit);
        m_server.set_keep_alive_timeout(30);
        m_server.set_write_timeout(2, 0);
        m_server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "text/plain");
        });
        m_server.Post("/big", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.body), 'r'), "text/plain");
        });
        m_server.Post("/block", [released = &m_released, blocked = &m_blocked](const httplib::Request&,
                                                                               httplib::Response& response) {
            *blocked = true;
            for (int i = 0; i < 2000 && !released->load(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            response.set_content("done", "text/plain");
        });
        m_port = testsupport::freePort();
        m_thread = std::thread([server = &m_server, port = m_port] { server->serve("127.0.0.1", port); });
        EXPECT_TRUE(testsupport::waitUntilAccepting(m_port));
    }

    ~ServerRun()
    {
        release();
        stop();
    }

    /// Stops as HttpServer does: connections first, then the accept loop; joins.
    void stop()
    {
        if (!m_thread.joinable()) {
            return;
        }
        m_server.stopConnections();
        m_thread.join();
    }

    void release() { m_released = true; }
    /// Waits (bounded) until a request is inside "/block".
    bool waitUntilBlocked() const
    {
        for (int i = 0; i < 1000 && !m_blocked; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return m_blocked;
    }
    int port() const { return m_port; }

private:
    GuardedServer m_server;
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_blocked{false};
    int m_port = 0;
    std::thread m_thread;
};

/// Whether this process holds a socket accepted on the server port from the client port.
bool accepted(int serverPort, int clientPort)
{
    const auto port = [](int socket, int (*name)(int, sockaddr*, socklen_t*)) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        return name(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
                   ? ntohs(address.sin_port)
                   : -1;
    };
    for (const QString& entry : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System)) {
        const int socket = entry.toInt();
        if (port(socket, ::getsockname) == serverPort && port(socket, ::getpeername) == clientPort) {
            return true;
        }
    }
    return false;
}

bool waitUntilAccepted(int serverPort, int clientPort)
{
    for (int i = 0; i < 1000; ++i) {
        if (accepted(serverPort, clientPort)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/// A head that declares a large body and asks for an interim reply, which comes once the server
/// has taken the body's share of the budget.
const std::string largeBodyHead = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
                                  + std::to_string(largeBody) + "\r\n\r\n";

/// A connection that sends its opening bytes and then a byte "x" every interval, from a thread
/// of its own, until the server closes the connection or 20 s pass.
class Trickler
{
public:
    /// With interim, waits for the interim reply before the first "x".
    Trickler(int port, const std::string& opening, std::chrono::milliseconds interval, bool interim)
    {
        const sockaddr_in address = testsupport::loopback(port);
        EXPECT_EQ(::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        const timeval limit{20, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::send(m_socket, opening.data(), opening.size(), MSG_NOSIGNAL);
        if (interim) {
            m_interim = readUntil("\r\n\r\n");
        }
        m_thread = std::thread([socket = m_socket, interval, stopping = &m_stopping] {
            for (int i = 0; i < 20000 / interval.count() && !stopping->load(); ++i) {
                if (::send(socket, "x", 1, MSG_NOSIGNAL) != 1) {
                    return;
                }
                std::this_thread::sleep_for(interval);
            }
        });
    }

    ~Trickler()
    {
        m_stopping = true;
        m_thread.join();
        ::close(m_socket);
    }

    const std::string& interim() const { return m_interim; }

    /// What the server sent after the interim reply, until it closed the connection.
    std::string reply() { return readUntil(""); }

private:
    /// Reads until the text ends with the end given, or the connection ends or times out.
    std::string readUntil(const std::string& end)
    {
        std::string text;
        char byte = 0;
        while (::recv(m_socket, &byte, 1, 0) == 1) {
            text += byte;
            if (!end.empty() && text.size() >= end.size()
                && text.compare(text.size() - end.size(), end.size(), end) == 0) {
                break;
            }
        }
        return text;
    }

    std::string m_interim;
    int m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace

TEST(GuardedServer, BodyBelowTheMinimumRateGets408AndGivesBackItsBudget)
{
    ServerRun run(limits(8, 64));
    const std::string body(largeBody, 'b');
    {
        Trickler trickler(run.port(), largeBodyHead, 100ms, true);
        ASSERT_EQ(trickler.interim().rfind("HTTP/1.1 100 ", 0), 0u) << trickler.interim();
        RawConnection refused(run.port());
        refused.send(post("/echo", body));
        EXPECT_EQ(refused.readReply().status, 503); // the trickler holds the budget

        const std::string reply = trickler.reply();
        EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
    // The share comes back once the worker has ended the trickler's request; this request's own
    // share is back once the server has closed its connection.
    EXPECT_TRUE(testsupport::waitFor([&run, &body] {
        RawConnection whole(run.port());
        whole.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
                   + std::to_string(body.size()) + "\r\n\r\n" + body);
        const bool served = whole.readReply().body == body;
        return whole.closedByPeer() && served;
    }));

    // A body above the rate passes, however long it takes after the grace: 1 KiB every 50 ms.
    RawConnection steady(run.port());
    steady.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size())
                + "\r\n\r\n");
    for (std::size_t sent = 0; sent < body.size(); sent += 1024) {
        std::this_thread::sleep_for(50ms);
        steady.send(body.substr(sent, 1024));
    }
    EXPECT_EQ(steady.readReply().body, body);
}

TEST(GuardedServer, ConnectionsBeyondTheCapGet503AtOnce)
{
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    struct Case
    {
        const char* name;
        std::size_t maxConnections;
        std::size_t descriptorReserve;
    };
    // Two connections either way: the fixed cap, or a third of what the descriptor limit leaves.
    const Case cases[] = {
        {"fixed cap", 2, 0},
        {"descriptor limit", 1000, static_cast<std::size_t>(descriptors.rlim_cur) - 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run(limits(1, c.maxConnections, c.descriptorReserve));
        // The one worker serves the first connection, which it keeps alive; the second waits.
        // Each comes from an address of its own, which may hold one of the two.
        auto first = std::make_unique<RawConnection>(run.port());
        first->send(post("/echo", "1"));
        const testsupport::RawReply firstReply = first->readReply();
        ASSERT_EQ(firstReply.status, 200) << firstReply.body;
        auto second = std::make_unique<RawConnection>(run.port(), 10s, "127.0.0.2");
        second->send(post("/echo", "2"));
        ASSERT_TRUE(waitUntilAccepted(run.port(), second->localPort()));

        RawConnection third(run.port(), 10s, "127.0.0.3");
        third.send(post("/echo", "3"));
        const testsupport::RawReply refused = third.readReply();
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.header("connection"), "close");
        EXPECT_EQ(refused.body, "Too many connections; try again later");
        EXPECT_TRUE(third.closedByPeer());

        // Once the first one goes, the waiting one is served.
        first.reset();
        EXPECT_EQ(second->readReply().body, "2");
    }
}

TEST(GuardedServer, ConnectionsWaitingForAWorkerAtStopGet503)
{
    ServerRun run(limits(1, 64));
    RawConnection busy(run.port());
    busy.send(post("/block", ""));
    ASSERT_TRUE(run.waitUntilBlocked());
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(run.port()));
        waiting.back()->send(post("/echo", "w"));
        ASSERT_TRUE(waitUntilAccepted(run.port(), waiting.back()->localPort()));
    }

    std::thread stopping([run = &run] { run->stop(); });
    for (const auto& connection : waiting) {
        const testsupport::RawReply reply = connection->readReply();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.body, "The server is stopping");
    }
    // The request in progress is still answered.
    run.release();
    EXPECT_EQ(busy.readReply().body, "done");
    stopping.join();
}

TEST(GuardedServer, HeadsThatBreakTheRulesAreAnsweredAndClosedWithoutReadingOn)
{
    ServerRun run(limits(4, 64));
    // A whole request that must never run: it follows each refused head as its body would.
    const std::string hidden = post("/echo", "hidden");
    const std::string length = "Content-Length: " + std::to_string(hidden.size());
    const std::string start = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string manyLines;
    for (int i = 0; i < 100; ++i) {
        manyLines += "X-" + std::to_string(i) + ": a\r\n";
    }
    std::string largeHead;
    for (int i = 0; i < 9; ++i) {
        largeHead += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
    }
    struct Case
    {
        const char* name;
        std::string sent;
        int status;
        const char* reason; ///< nullptr: the library's own reply, without a text
    };
    // The long lines never end: the answer must not wait for their end.
    const Case cases[] = {
        {"request line past 8 KiB", "POST /echo?" + std::string(9000, 'a'), 414, "The request line is too long"},
        {"header line past 8 KiB", start + "X-Long: " + std::string(9000, 'a'), 431, "A header line is too long"},
        {"101 header lines", start + manyLines + "\r\n", 431, "Too many header lines"},
        {"head past 64 KiB", start + largeHead + "\r\n", 431, "The request head is too large"},
        {"head of 64 KiB and a byte", headOfSize(64 * 1024 + 1) + hidden, 431, "The request head is too large"},
        {"space before the colon", start + "Content-Length : " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
         400, "Malformed header line: whitespace before the colon"},
        {"tab before the colon", start + "Content-Length\t: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
         400, "Malformed header line: whitespace before the colon"},
        {"chunked, space before the colon", start + "Transfer-Encoding : chunked\r\n\r\n" + hidden, 400,
         "Malformed header line: whitespace before the colon"},
        {"continuation line", start + "X-A: b\r\n " + length + "\r\n\r\n" + hidden, 400,
         "Malformed header line: continuation lines are not accepted"},
        {"header line ending in a bare LF", start + length + "\n\r\n" + hidden, 400,
         "Malformed request head: only CRLF ends a line"},
        {"head ending in a bare LF", start + "\n" + length + "\r\n\r\n" + hidden, 400,
         "Malformed request head: only CRLF ends a line"},
        {"request line ending in a bare LF", "POST /echo HTTP/1.1\n" + length + "\r\n\r\n" + hidden, 400,
         "Malformed request head: only CRLF ends a line"},
        {"bare CR inside a line", start + "X-A: b\r" + length + "\r\n\r\n" + hidden, 400,
         "Malformed request head: only CRLF ends a line"},
        {"header line without a colon", start + "Content-Length\r\n" + length + "\r\n\r\n" + hidden, 400,
         "Malformed header line"},
        {"a name of other than token characters", start + "Content-Length\x01: 5\r\n\r\n" + hidden, 400,
         "Malformed header line"},
        {"header line with an empty name", start + ":x\r\n" + length + "\r\n\r\n" + hidden, 400,
         "Malformed header line"},
        // Framing headers that the library drops (an empty value) or percent-decodes: the body
        // would have run as a second request.
        {"empty Content-Length", start + "Content-Length:\r\n\r\n" + hidden, 400, "Malformed Content-Length"},
        {"blank Content-Length", start + "Content-Length: \r\n\r\n" + hidden, 400, "Malformed Content-Length"},
        {"tab Content-Length", start + "Content-Length:\t\r\n\r\n" + hidden, 400, "Malformed Content-Length"},
        {"percent-encoded zero", start + "Content-Length: %30\r\n\r\n" + hidden, 400, "Malformed Content-Length"},
        {"percent-encoded length", start + "Content-Length: %31%35\r\n\r\n" + hidden, 400, "Malformed Content-Length"},
        {"two spellings of one length", start + "Content-Length: 05\r\nContent-Length: 5\r\n\r\nhello" + hidden, 400,
         nullptr},
        {"empty Transfer-Encoding", start + "Transfer-Encoding:\r\n\r\n" + hidden, 400, nullptr},
        {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n" + hidden, 411,
         "A body needs a Content-Length; Transfer-Encoding is not accepted"},
        {"HTTP/1.1 without Host", "POST /echo HTTP/1.1\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"two Host lines", start + "Host: 127.0.0.1\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"NUL in a value", start + std::string("X-A: a\0b\r\n", 10) + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"VT in a value", start + "X-A: a\vb\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"FF in a value", start + "X-A: a\fb\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"two spaces in the request line", "POST  /echo HTTP/1.1\r\nHost: a\r\n" + length + "\r\n\r\n" + hidden, 400,
         nullptr},
        {"leading space", " POST /echo HTTP/1.1\r\nHost: a\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"trailing space", "POST /echo HTTP/1.1 \r\nHost: a\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"tab in the request line", "POST\t/echo HTTP/1.1\r\nHost: a\r\n" + length + "\r\n\r\n" + hidden, 400, nullptr},
        {"control byte in the target", "POST /ec\x01ho HTTP/1.1\r\nHost: a\r\n" + length + "\r\n\r\n" + hidden, 400,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(run.port());
        connection.send(c.sent);
        const testsupport::RawReply reply = connection.readReply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.headers.count("keep-alive"), 0u);
        if (c.reason != nullptr) {
            EXPECT_EQ(reply.body, c.reason);
        }
        // No second reply: the connection ends.
        EXPECT_EQ(connection.readReply().status, 0);
    }
}

TEST(GuardedServer, ALibraryRefusalOfAWholeRequestKeepsTheConnectionInStep)
{
    ServerRun run(limits(4, 64));
    // The library answers 400 before it reads the body (multipart without a boundary): the body
    // was framed already, so it is dropped, never read as the next request.
    const std::string hidden = post("/echo", "hidden");
    RawConnection connection(run.port());
    connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data\r\nContent-Length: "
                    + std::to_string(hidden.size()) + "\r\n\r\n" + hidden + post("/echo", "next"));
    EXPECT_EQ(connection.readReply().status, 400);
    EXPECT_EQ(connection.readReply().body, "next");
}

TEST(GuardedServer, HeadsAtTheLimitsAreServed)
{
    ServerRun run(limits(4, 64));
    const std::string requestLineEnd = " HTTP/1.1\r\n";
    const std::string requestLineStart = "POST /echo?";
    std::string hundredLines = "Host: 127.0.0.1\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 98; ++i) {
        hundredLines += "X-" + std::to_string(i) + ": a\r\n";
    }
    struct Case
    {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"request line of 8 KiB with its CRLF",
         requestLineStart + std::string(8192 - requestLineStart.size() - requestLineEnd.size(), 'a') + requestLineEnd
             + "Host: 127.0.0.1\r\nContent-Length: 2\r\n\r\n"},
        {"header line of 8 KiB with its CRLF",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nX-Long: " + std::string(8192 - 10, 'a') + "\r\n\r\n"},
        // Counted as sent, though the library never gets it.
        {"Range line of 8 KiB with its CRLF", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nRange: bytes="
                                                  + std::string(8192 - 15, '0') + "\r\n\r\n"},
        {"100 header lines", "POST /echo HTTP/1.1\r\n" + hundredLines + "\r\n"},
        {"head of 64 KiB", headOfSize(64 * 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(run.port());
        // Twice on one connection: the head ended where it should.
        connection.send(c.head + "ok" + c.head + "ok");
        EXPECT_EQ(connection.readReply().body, "ok");
        EXPECT_EQ(connection.readReply().body, "ok");
    }
}

TEST(GuardedServer, AHeadArrivingTooSlowlyGets408)
{
    ServerRun run(limits(4, 64), 1s);
    // A byte every 50 ms: each read is quick, the head never ends.
    Trickler trickler(run.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ", 50ms, false);
    const std::string reply = trickler.reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\nThe request head arrived too slowly"), std::string::npos) << reply;
}

TEST(GuardedServer, HeadsStillArrivingHoldAtMostTheirBudget)
{
    // Ten addresses, each within its share of connections, each connection holding 60 KiB of a
    // head that never ends: more than the loop's budget for requests still arriving.
    ServerRun run(limits(8, 1024));
    std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (head.size() < 60 * 1024) {
        head += "X-Pad: " + std::string(8000, 'p') + "\r\n";
    }
    std::vector<std::unique_ptr<RawConnection>> heads;
    for (int address = 0; address < 10; ++address) {
        for (int i = 0; i < 60; ++i) {
            heads.push_back(
                std::make_unique<RawConnection>(run.port(), 10s, "127.0.0." + std::to_string(10 + address)));
            heads.back()->send(head);
        }
    }
    // The last ones find the budget full.
    const testsupport::RawReply refused = heads.back()->readReply();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Too many requests arriving at once; try again later");
    // An ordinary request needs none of it.
    RawConnection honest(run.port(), 10s, "127.0.0.2");
    honest.send(post("/echo", "ok"));
    EXPECT_EQ(honest.readReply().body, "ok");
}

TEST(GuardedServer, AHeadPausingWithinItsTimeLimitIsServed)
{
    // The head's time limit is the whole head's: no pause inside it is timed on its own, however
    // long the read time-out.
    ServerRun run(limits(4, 64), 10s, 1s);
    RawConnection connection(run.port());
    connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::this_thread::sleep_for(1500ms);
    connection.send("Content-Length: 2\r\n\r\nok");
    EXPECT_EQ(connection.readReply().body, "ok");
}

TEST(GuardedServer, RefusalsFromOneAddressAreLoggedAtARate)
{
    LogCapture log;
    ServerRun run(limits(4, 64));
    for (int i = 0; i < 20; ++i) {
        RawConnection connection(run.port(), 10s, "127.0.0.2");
        connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX A: b\r\n\r\n");
        EXPECT_EQ(connection.readReply().status, 400);
    }
    RawConnection other(run.port(), 10s, "127.0.0.3");
    other.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX A: b\r\n\r\n");
    EXPECT_EQ(other.readReply().status, 400);
    // One line for each address until the interval has passed, whatever the flood.
    EXPECT_EQ(log.find(SeverityLevel::Warning, "Http request from 127.0.0.2 refused").size(), 1u);
    EXPECT_EQ(log.find(SeverityLevel::Warning, "Http request from 127.0.0.3 refused").size(), 1u);
}

TEST(GuardedServer, ABodyThatStopsArrivingGets408OnceItFallsBehindItsRate)
{
    // Most of the body at once, then nothing: the pause is not timed on its own, but the average
    // falls below the minimum rate (4 KiB/s) within seconds.
    ServerRun run(limits(4, 64));
    RawConnection connection(run.port());
    connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(largeBody)
                    + "\r\n\r\n" + std::string(largeBody - 1024, 'b'));
    const testsupport::RawReply reply = connection.readReply();
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(reply.body, "The request body arrived too slowly");
    EXPECT_TRUE(connection.closedByPeer());
}

TEST(GuardedServer, AKeptConnectionOutlivesTheDeadlinesOfItsEarlierRequests)
{
    // Head limit 1 s; a body of 1 KiB is due within 300 ms.
    ServerRun run(limits(4, 64), 1s);
    RawConnection connection(run.port());
    connection.send(post("/echo", std::string(1024, 'b')));
    ASSERT_EQ(connection.readReply().status, 200);
    std::this_thread::sleep_for(1200ms);
    // The next head, in two parts with a pause between.
    const std::string next = post("/echo", "next");
    connection.send(next.substr(0, 10));
    std::this_thread::sleep_for(400ms);
    connection.send(next.substr(10));
    EXPECT_EQ(connection.readReply().body, "next");
}

TEST(GuardedServer, RequestsStillArrivingAtStopGet503)
{
    ServerRun run(limits(4, 64));
    struct Case
    {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent yet", ""},
        {"within the head", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"within the body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
    };
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const Case& c : cases) {
        connections.push_back(std::make_unique<RawConnection>(run.port()));
        if (!c.sent.empty()) {
            connections.back()->send(c.sent);
        }
        ASSERT_TRUE(waitUntilAccepted(run.port(), connections.back()->localPort()));
    }
    // Each has reached its worker, with workers to spare.
    std::this_thread::sleep_for(200ms);

    run.stop();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const testsupport::RawReply reply = connections[i]->readReply();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.body, "The server is stopping");
    }
}

TEST(GuardedServer, AnAddressBeyondItsShareOfConnectionsGets503WhileOthersAreServed)
{
    struct Case
    {
        const char* name;
        std::size_t addressConnections;
        std::size_t maxConnections;
    };
    // Two connections per address either way.
    const Case cases[] = {
        {"the address limit", 2, 64},
        {"a quarter of the connection cap", 100, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        GuardedServer::Limits caps = limits(8, c.maxConnections);
        caps.addressConnections = c.addressConnections;
        ServerRun run(caps);
        // Answered once, each is held by a worker while it is kept alive.
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<RawConnection>(run.port(), 10s, "127.0.0.2"));
            held.back()->send(post("/echo", "held"));
            ASSERT_EQ(held.back()->readReply().status, 200);
        }
        for (int i = 0; i < 3; ++i) {
            // No request: the answer does not wait for one.
            RawConnection refused(run.port(), 10s, "127.0.0.2");
            const testsupport::RawReply reply = refused.readReply();
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.header("connection"), "close");
            EXPECT_EQ(reply.body, "Too many connections from this address; try again later");
            EXPECT_TRUE(refused.closedByPeer());
        }
        for (const char* other : {"127.0.0.1", "127.0.0.3"}) {
            RawConnection served(run.port(), 10s, other);
            served.send(post("/echo", other));
            EXPECT_EQ(served.readReply().body, other);
        }
        // One line for the burst, naming the address.
        EXPECT_EQ(log.find(SeverityLevel::Warning, "Http connections from 127.0.0.2 beyond its share").size(), 1u);

        // A connection that ends gives its place back.
        held.pop_back();
        EXPECT_TRUE(testsupport::waitFor([port = run.port()] {
            RawConnection next(port, 10s, "127.0.0.2");
            next.send(post("/echo", "next"));
            return next.readReply().status == 200;
        }));
    }
}

TEST(GuardedServer, AnAddressHoldsAtMostItsShareOfTheLargeBodyBudget)
{
    GuardedServer::Limits caps = limits(8, 64);
    // The bodies below stay unsent while the test runs.
    caps.bodyGrace = 60s;
    ServerRun run(caps);
    // A third of the budget each: the address's share holds one, the budget three.
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
                             + std::to_string(largeBody / 3) + "\r\n\r\n";
    struct Case
    {
        const char* name;
        const char* source;
        int status; ///< 100: the body's share was taken
        const char* text;
    };
    const Case cases[] = {
        {"the address's first body", "127.0.0.2", 100, ""},
        {"beyond the address's share", "127.0.0.2", 503,
         "Too many large bodies from this address at once; try again later"},
        {"another address takes its part", "127.0.0.3", 100, ""},
        {"and a third one", "127.0.0.4", 100, ""},
        {"the whole budget held", "127.0.0.1", 503, "Too many large bodies at once; try again later"},
    };
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connections.push_back(std::make_unique<RawConnection>(run.port(), 10s, c.source));
        connections.back()->send(head);
        const testsupport::RawReply reply = connections.back()->readReply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.text);
    }
}

namespace {

/// A client that asks "/big" for a reply of size bytes and reads it with a small receive buffer,
/// so that the server's writes wait on its reading.
class ReplyReader
{
public:
    ReplyReader(int port, std::size_t size)
    {
        const int small = 64 * 1024;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        const timeval limit{20, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        const sockaddr_in address = testsupport::loopback(port);
        EXPECT_EQ(::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        const std::string request = post("/big", std::to_string(size));
        ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL);
    }

    ~ReplyReader() { ::close(m_socket); }

    /// The reply's head, through its empty line.
    std::string readHead()
    {
        std::string head;
        char byte = 0;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(m_socket, &byte, 1, 0) != 1) {
                break;
            }
            head += byte;
        }
        return head;
    }

    /// Reads up to size bytes (fewer when the connection ends or a read times out), pausing for
    /// pause after each block.
    std::string read(std::size_t size, std::size_t block, std::chrono::milliseconds pause)
    {
        std::string text;
        std::vector<char> buffer(block);
        while (text.size() < size) {
            const ssize_t count = ::recv(m_socket, buffer.data(), std::min(block, size - text.size()), MSG_WAITALL);
            if (count <= 0) {
                break;
            }
            text.append(buffer.data(), static_cast<std::size_t>(count));
            std::this_thread::sleep_for(pause);
        }
        return text;
    }

private:
    int m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
};

} // namespace

TEST(GuardedServer, ALargeReplyToAReaderThatKeepsTakingArrivesWhole)
{
    ServerRun run(limits(8, 64));
    // More than the socket buffers take at once, read at 512 KiB/s: far above the minimum rate,
    // but slower than a reply written within one write limit, and never silent for as long.
    const std::size_t size = 6 * 1024 * 1024;
    ReplyReader reader(run.port(), size);
    ASSERT_EQ(reader.readHead().rfind("HTTP/1.1 200 ", 0), 0u);
    const std::string body = reader.read(size, 128 * 1024, 250ms);
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(body.find_first_not_of('r'), std::string::npos);
}

TEST(GuardedServer, AReaderTakingLittleAtATimeIsNotCut)
{
    ServerRun run(limits(8, 64));
    // Far more than the socket buffers hold, taken 16 KiB at a time for twice the write limit:
    // the sender sees no room for seconds at a time, as over a slow link, while the reader takes
    // bytes all along.
    const std::size_t size = 8 * 1024 * 1024;
    ReplyReader reader(run.port(), size);
    ASSERT_EQ(reader.readHead().rfind("HTTP/1.1 200 ", 0), 0u);
    std::string body = reader.read(256 * 1024, 16 * 1024, 250ms);
    body += reader.read(size - body.size(), 1024 * 1024, 0ms);
    EXPECT_EQ(body.size(), size);
}

TEST(GuardedServer, AReplyWhoseReaderTakesNothingIsCutAndLogged)
{
    LogCapture log;
    ServerRun run(limits(8, 64));
    const std::size_t size = 16 * 1024 * 1024;
    ReplyReader reader(run.port(), size);
    const std::string head = reader.readHead();
    ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;

    const std::string cut = "Http reply cut: the reader at 127.0.0.1 took nothing for the write limit";
    ASSERT_TRUE(testsupport::waitFor([&log, &cut] { return log.contains(SeverityLevel::Warning, cut); }, 30s));
    const std::vector<testsupport::LogRecord> records = log.find(SeverityLevel::Warning, cut);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records.front().message, HasSubstr(" of " + std::to_string(head.size() + size) + " bytes sent"));
    // What was sent before the cut arrives, then the end of the connection.
    EXPECT_LT(reader.read(size, 1024 * 1024, 0ms).size(), size);
}
