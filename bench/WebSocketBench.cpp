// The WebSocket kit against bare Qt doing the same I/O, in one run:
//   broadcast: 1 KiB objects to 100 connected clients through http::WebSocketServer::broadcast,
//     against a bare QWebSocketServer loop sending the same bytes to as many clients; the figure
//     is delivered messages per second (target: >= 0.8 of bare);
//   dispatch: typed messages handed by http::WebSocketClientImpl to their type's handler,
//     against bare QJsonDocument::fromJson of the same payloads (target: <= 1.3 of its time for
//     device events; the figure for messages that carry nothing but their type is shown too).
// Rounds alternate between the two sides; each figure is a median over the rounds.
//   websocket_bench [broadcast rounds, default 21] [dispatch messages, default 100000]; 0 skips a part

#include "log/Log2.h"
#include "websocket/WebSocketClientImpl.h"
#include "websocket/WebSocketServer.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clientCount = 100;
constexpr int clientThreads = 4;
constexpr int broadcastsPerRound = 500;
constexpr int roundLimitSeconds = 60;
constexpr int dispatchRounds = 11;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Clients of one server, spread over threads of their own, counting what arrives. The round
/// whose last message arrives posts `done` to the main thread.
class Audience
{
public:
    Audience(quint16 port, std::function<void()> done)
        : m_done(std::move(done))
    {
        for (int t = 0; t < clientThreads; ++t) {
            auto* thread = new QThread();
            // The clients of this thread are its children; they go when the thread ends.
            auto* home = new QObject();
            home->moveToThread(thread);
            QObject::connect(thread, &QThread::finished, home, &QObject::deleteLater);
            thread->start();
            m_threads.emplace_back(thread);
            for (int c = t; c < clientCount; c += clientThreads) {
                QMetaObject::invokeMethod(
                    home, [this, home, port]() { connectClient(home, port); }, Qt::QueuedConnection);
            }
        }
    }

    ~Audience()
    {
        for (const auto& thread : m_threads) {
            thread->quit();
            thread->wait();
        }
    }

    int connected() const { return m_connected.load(); }

    /// Expects every client to receive this many more messages.
    void expect(long messagesEach) { m_target.fetch_add(messagesEach * clientCount); }

private:
    /// Runs on the client thread.
    void connectClient(QObject* home, quint16 port)
    {
        auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, home);
        QObject::connect(socket, &QWebSocket::connected, socket, [this]() { ++m_connected; });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this](const QByteArray&) {
            if (m_delivered.fetch_add(1) + 1 == m_target.load()) {
                QMetaObject::invokeMethod(qApp, m_done, Qt::QueuedConnection);
            }
        });
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }

    std::function<void()> m_done;
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::atomic<int> m_connected{0};
    std::atomic<long> m_delivered{0};
    std::atomic<long> m_target{0};
};

/// Runs the main loop until the condition holds; false after the limit. Sleeps while no event
/// comes: the server shares the machine with its clients.
bool runUntil(const std::function<bool()>& condition)
{
    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [&late]() { late = true; });
    limit.start(std::chrono::seconds(roundLimitSeconds));
    // Wakes the loop now and then for conditions that no event announces.
    QTimer poll;
    poll.start(std::chrono::milliseconds(20));
    while (!condition() && !late) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return !late;
}

/// Runs one round on the main loop: issue() queues or sends the messages, the audience says
/// when the last one has arrived. Gives delivered messages per second.
double timedRound(Audience& audience, bool& roundDone, const std::function<void()>& issue)
{
    roundDone = false;
    audience.expect(broadcastsPerRound);
    const auto start = Clock::now();
    issue();
    if (!runUntil([&roundDone]() { return roundDone; })) {
        std::fprintf(stderr, "a round did not complete within %d s\n", roundLimitSeconds);
        std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return broadcastsPerRound * clientCount / seconds;
}

QJsonObject oneKibObject()
{
    QJsonObject object{{"type", "telemetry"}, {"seq", 1}, {"data", ""}};
    const int rest = 1024 - QJsonDocument(object).toJson(QJsonDocument::Compact).size();
    object.insert("data", QString(rest, 'x'));
    return object;
}

int benchBroadcast(int rounds)
{
    const QJsonObject object = oneKibObject();
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);

    // The kit's server, on a port the system picks.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int kitPort = probe.serverPort();
    probe.close();
    http::WebSocketServer kit({"127.0.0.1", kitPort}, nullptr);
    kit.listen();

    // The bare server: accepts and keeps the sockets, nothing else.
    QWebSocketServer bare(QStringLiteral("bare"), QWebSocketServer::NonSecureMode);
    bare.listen(QHostAddress::LocalHost, 0);
    std::vector<QWebSocket*> bareSockets;
    QObject::connect(&bare, &QWebSocketServer::newConnection, &bare, [&bare, &bareSockets]() {
        while (QWebSocket* socket = bare.nextPendingConnection()) {
            bareSockets.push_back(socket);
        }
    });

    bool kitDone = false;
    bool bareDone = false;
    Audience kitAudience(static_cast<quint16>(kitPort), [&kitDone]() { kitDone = true; });
    Audience bareAudience(bare.serverPort(), [&bareDone]() { bareDone = true; });
    if (!runUntil([&]() {
            return kitAudience.connected() == clientCount && bareAudience.connected() == clientCount
                   && static_cast<int>(bareSockets.size()) == clientCount;
        })) {
        std::fprintf(stderr, "clients did not connect\n");
        return 1;
    }

    const auto kitRound = [&]() {
        return timedRound(kitAudience, kitDone, [&kit, &object]() {
            for (int i = 0; i < broadcastsPerRound; ++i) {
                kit.broadcast(object);
            }
        });
    };
    const auto bareRound = [&]() {
        return timedRound(bareAudience, bareDone, [&bareSockets, &bytes]() {
            for (int i = 0; i < broadcastsPerRound; ++i) {
                for (QWebSocket* socket : bareSockets) {
                    socket->sendBinaryMessage(bytes);
                }
            }
        });
    };
    kitRound(); // warm-up
    bareRound();
    std::vector<double> kitRates;
    std::vector<double> bareRates;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            kitRates.push_back(kitRound());
            bareRates.push_back(bareRound());
        } else {
            bareRates.push_back(bareRound());
            kitRates.push_back(kitRound());
        }
    }
    // Each round is compared with its neighbour of the other side, so that the load of others
    // on the machine, which drifts over seconds, falls on both alike.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < kitRates.size(); ++round) {
        ratios.push_back(kitRates[round] / bareRates[round]);
    }
    const double kitRate = median(kitRates);
    const double bareRate = median(bareRates);
    const double ratio = median(ratios);
    std::printf("broadcast of %d B objects to %d clients, medians of %d rounds of %d broadcasts:\n", bytes.size(),
                clientCount, rounds, broadcastsPerRound);
    std::printf("  WebSocketServer   %10.0f messages/s\n  bare QWebSocket   %10.0f messages/s\n", kitRate, bareRate);
    std::printf("  median ratio kit/bare of neighbouring rounds: %.3f (target >= 0.80)\n", ratio);
    qDeleteAll(bareSockets);
    return ratio >= 0.8 ? 0 : 1;
}

/// Typed messages of ten types. An event carries what a device reports (about 190 B); a bare
/// message only its type and a sequence number (about 30 B), where the fixed cost of dispatch
/// weighs most.
std::vector<QByteArray> typedPayloads(int count, bool events)
{
    std::vector<QByteArray> payloads;
    payloads.reserve(count);
    for (int i = 0; i < count; ++i) {
        QJsonObject object{{"type", QStringLiteral("event_%1").arg(i % 10)}, {"seq", i}};
        if (events) {
            const QString second = QStringLiteral("%1").arg(i % 60, 2, 10, QChar('0'));
            object.insert("source", "radar-1");
            object.insert("time", QStringLiteral("2024-05-01T12:00:%1.123Z").arg(second));
            object.insert("state", i % 7 == 0 ? "searching" : "tracking");
            object.insert("position",
                          QJsonObject{{"lat", 59.9343 + i * 1e-6}, {"lon", 30.3351 - i * 1e-6}, {"alt", 12.5}});
            object.insert("values", QJsonArray{QJsonValue(i), QJsonValue(i * 0.5), QJsonValue(i % 3 == 0)});
        }
        payloads.push_back(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    return payloads;
}

double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

/// CPU time of this thread: on a shared machine, time spent preempted is not the code's.
double cpuMilliseconds(const std::function<void()>& run)
{
    const double start = threadCpuMilliseconds();
    run();
    return threadCpuMilliseconds() - start;
}

/// Median times of dispatching the payloads and of parsing them bare; false if any got lost.
bool timeDispatch(const std::vector<QByteArray>& payloads, double& kitTime, double& bareTime)
{
    // A socket that never connects: its message signal is emitted by hand, as the socket would.
    QWebSocket feed;
    http::WebSocketClientImpl client(&feed, nullptr, true);
    long handled = 0;
    for (int type = 0; type < 10; ++type) {
        client.registerHandler(QStringLiteral("event_%1").arg(type),
                               [&handled](const QJsonObject& object) { handled += object.size(); });
    }
    long parsed = 0;
    const auto kitRun = [&]() {
        return cpuMilliseconds([&]() {
            for (const QByteArray& payload : payloads) {
                Q_EMIT feed.binaryMessageReceived(payload);
            }
        });
    };
    const auto bareRun = [&]() {
        return cpuMilliseconds([&]() {
            for (const QByteArray& payload : payloads) {
                parsed += QJsonDocument::fromJson(payload).object().size();
            }
        });
    };
    kitRun(); // warm-up
    bareRun();
    std::vector<double> kitTimes;
    std::vector<double> bareTimes;
    for (int round = 0; round < dispatchRounds; ++round) {
        if (round % 2 == 0) {
            kitTimes.push_back(kitRun());
            bareTimes.push_back(bareRun());
        } else {
            bareTimes.push_back(bareRun());
            kitTimes.push_back(kitRun());
        }
    }
    kitTime = median(kitTimes);
    bareTime = median(bareTimes);
    return handled == parsed;
}

int benchDispatch(int count)
{
    std::printf("dispatch of %d typed messages to their type's handler, medians of %d runs, CPU time:\n", count,
                dispatchRounds);
    double eventRatio = 0;
    for (const bool events : {true, false}) {
        const std::vector<QByteArray> payloads = typedPayloads(count, events);
        double kitTime = 0;
        double bareTime = 0;
        if (!timeDispatch(payloads, kitTime, bareTime)) {
            std::fprintf(stderr, "dispatch lost messages\n");
            return 1;
        }
        long bytes = 0;
        for (const QByteArray& payload : payloads) {
            bytes += payload.size();
        }
        const double ratio = kitTime / bareTime;
        std::printf("  %s (%ld B on average): WebSocketClientImpl %.1f ms, QJsonDocument::fromJson %.1f ms, "
                    "ratio %.3f%s\n",
                    events ? "events" : "bare messages", bytes / count, kitTime, bareTime, ratio,
                    events ? " (target <= 1.30)" : "");
        if (events) {
            eventRatio = ratio;
        }
    }
    return eventRatio <= 1.3 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 100000;
    // Connections are logged at Info; the measured paths log nothing below Warning.
    boost::log::core::get()->set_filter(boost::log::expressions::attr<appkit::logger::SeverityLevel>("Severity")
                                        >= appkit::logger::SeverityLevel::Warning);
    const int broadcastVerdict = rounds > 0 ? benchBroadcast(rounds) : 0;
    const int dispatchVerdict = messages > 0 ? benchDispatch(messages) : 0;
    const bool pass = broadcastVerdict == 0 && dispatchVerdict == 0;
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
