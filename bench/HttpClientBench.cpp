// POST calls to a JSON echo route of http::HttpServer on loopback, through one http::HttpClient
// (each call ends with its complete callback in the owner thread, which starts the next one) and
// through a bare httplib::Client set up alike (TCP_NODELAY, connection kept alive) that sends the
// same bytes and does no work with the reply. Both run in alternating order for several rounds;
// each figure is the median over the rounds. Beside them, the bare client with each request handed
// to a pool thread and its end posted back to the owner thread (what the client's design costs by
// itself), and 8 callers at once on one client.
// Prints the figures; exits 1 when the client keeps less than 80% of the bare calls per second.
// Usage: http_client_bench <log settings file> [calls per round, default 2000] [rounds, default 5]

#include "BenchServer.h"
#include "httpconnector/HttpClient.h"
#include "httpconnector/HttpServer.h"
#include "httpconnector/Httplib.h"
#include "json/JsonIo.h"
#include "log/Log2.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double perSecond(int calls, Clock::time_point start)
{
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// Calls per second of `calls` POST calls through one client, `callers` of them in flight at
/// once; each complete callback (owner thread) starts the next call. Counts failed calls.
double clientCalls(const http::ConnectionSettings& settings, const QJsonObject& body, int calls, int callers,
                   int& failures)
{
    http::HttpClient client(settings, callers);
    int started = 0;
    int finished = 0;
    QEventLoop loop;
    std::function<void()> startNext = [&]() {
        if (started == calls) {
            return;
        }
        ++started;
        client.httpPost("echo", body)
            .onError([&failures](int, const QString&) { ++failures; })
            .onComplete([&]() {
                if (++finished == calls) {
                    loop.quit();
                } else {
                    startNext();
                }
            })
            .run();
    };
    const Clock::time_point start = Clock::now();
    for (int caller = 0; caller < callers; ++caller) {
        startNext();
    }
    loop.exec();
    return perSecond(calls, start);
}

/// Calls per second of the same requests through a bare library client shared by `callers`
/// threads.
double bareCalls(int port, const std::string& body, int calls, int callers, int& failures)
{
    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    client.set_keep_alive(true);
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const auto caller = [&]() {
        while (next++ < calls) {
            const httplib::Result result = client.Post("/api/v1/echo", body, "application/json");
            if (!result || result->status != 200) {
                ++failed;
            }
        }
    };
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 1; i < callers; ++i) {
        threads.emplace_back(caller);
    }
    caller();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double rate = perSecond(calls, start);
    failures += failed;
    return rate;
}

/// Calls per second of the bare client when each request runs on a pool thread and its end is
/// posted back to the owner thread, which starts the next: the two thread hand-overs that every
/// call of http::HttpClient makes, without the client.
double handedOverBareCalls(int port, const std::string& body, int calls, int& failures)
{
    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    client.set_keep_alive(true);
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QObject owner;
    QEventLoop loop;
    int finished = 0;
    std::function<void()> startNext = [&]() {
        QtConcurrent::run(&pool, [&]() {
            const httplib::Result result = client.Post("/api/v1/echo", body, "application/json");
            const bool failed = !result || result->status != 200;
            QMetaObject::invokeMethod(
                &owner,
                [&, failed]() {
                    failures += failed ? 1 : 0;
                    if (++finished == calls) {
                        loop.quit();
                    } else {
                        startNext();
                    }
                },
                Qt::QueuedConnection);
        });
    };
    const Clock::time_point start = Clock::now();
    startNext();
    loop.exec();
    return perSecond(calls, start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: http_client_bench <log settings file> [calls per round] [rounds]\n";
        return 2;
    }
    QCoreApplication application(argc, argv);
    // Logging as the service configures it, so that filtered records cost what they cost there.
    const appkit::logger::Log2 log(argv[1]);
    const int calls = argc > 2 ? std::stoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;

    const http::ConnectionSettings settings{"127.0.0.1", bench::freePort()};
    http::HttpServer server(settings, nullptr, nullptr);
    server.addRoute(http::HttpMethod::POST, "echo", [](const QJsonObject& request) { return request; });
    server.listen();

    const QJsonObject body{{"name", "velk"}, {"number", 42}, {"flag", true}, {"text", QString(64, QLatin1Char('x'))}};
    // The bytes that the client sends for that object.
    const std::string bodyText = json::toByteArray(body).toStdString();

    int failures = 0;
    // Warm-up: the server's workers, the pool's thread, the connections.
    for (int attempt = 0; attempt < 100 && bareCalls(settings.port, bodyText, 1, 1, failures) == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failures = 0;
    clientCalls(settings, body, 200, 1, failures);
    bareCalls(settings.port, bodyText, 200, 1, failures);

    std::vector<double> client;
    std::vector<double> bare;
    std::vector<double> handedOver;
    std::vector<double> clientConcurrent;
    std::vector<double> bareConcurrent;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            client.push_back(clientCalls(settings, body, calls, 1, failures));
            bare.push_back(bareCalls(settings.port, bodyText, calls, 1, failures));
        } else {
            bare.push_back(bareCalls(settings.port, bodyText, calls, 1, failures));
            client.push_back(clientCalls(settings, body, calls, 1, failures));
        }
        handedOver.push_back(handedOverBareCalls(settings.port, bodyText, calls, failures));
        clientConcurrent.push_back(clientCalls(settings, body, calls, 8, failures));
        bareConcurrent.push_back(bareCalls(settings.port, bodyText, calls, 8, failures));
    }

    const double ratio = median(client) / median(bare);
    std::printf("%-52s %12s\n", "calls/s (medians of rounds)", "calls/s");
    std::printf("%-52s %12.0f\n", "http::HttpClient, sequential", median(client));
    std::printf("%-52s %12.0f\n", "bare httplib::Client, sequential", median(bare));
    std::printf("%-52s %12.0f\n", "bare, each request handed to a pool thread and back", median(handedOver));
    std::printf("%-52s %12.0f\n", "http::HttpClient, 8 callers on one client", median(clientConcurrent));
    std::printf("%-52s %12.0f\n", "bare httplib::Client, 8 threads on one client", median(bareConcurrent));
    std::printf("(%d rounds of %d calls; failed calls: %d)\n", rounds, calls, failures);
    std::printf("sequential ratio client/bare: %.3f (target >= 0.80)\n", ratio);
    std::printf("sequential ratio client/bare handed over: %.3f (the hand-overs' own cost left out)\n",
                median(client) / median(handedOver));
    if (failures != 0 || ratio < 0.8) {
        std::printf("FAIL\n");
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
