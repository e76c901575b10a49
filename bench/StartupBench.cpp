// Time from exec of the service to its first successful "info" reply, over several starts.
//   startup_bench <binary> <main port> [runs]
// The service's configuration must already be in place (bench/service.sh writes it).

#include "httpconnector/Httplib.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One probe. The 50 ms connection time-out makes a port that is not yet listening fail fast, so
// polling stays tight. The 2 s read time-out lets a service that has accepted but is still
// starting finish its reply. Any connection error or non-200 status gives false.
bool infoAnswers(int port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::milliseconds(50));
    client.set_read_timeout(std::chrono::seconds(2));
    const auto reply = client.Post("/api/v1/info", "{}", "application/json");
    return reply && reply->status == 200;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_bench <binary> <main port> [runs]\n");
        return 2;
    }
    const QString binary = QString::fromLocal8Bit(argv[1]);
    const int port = std::atoi(argv[2]);
    // Given a count, at least 3 runs are made: "1" or a non-number gives 3. Without one, 20.
    const int runs = argc > 3 ? std::max(3, std::atoi(argv[3])) : 20;

    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        QProcess service;
        service.setStandardErrorFile(QProcess::nullDevice());
        service.setStandardOutputFile(QProcess::nullDevice());
        // The clock starts before start(), so exec and process setup are part of the sample.
        const auto start = Clock::now();
        service.start(binary, QStringList());
        bool answered = false;
        // Polls every 0.5 ms, plus each probe's own time, until a reply comes or 10 s from exec
        // have passed.
        while (!answered && Clock::now() - start < std::chrono::seconds(10)) {
            answered = infoAnswers(port);
            if (!answered) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        // Waits for the service to exit before the next run, so two instances never overlap on the
        // port.
        service.waitForFinished(10000);
        if (!answered) {
            std::fprintf(stderr, "run %d: no reply within 10 s\n", run);
            return 1;
        }
        samples.push_back(elapsed);
    }
    std::sort(samples.begin(), samples.end());
    std::printf(
        "exec to first info reply: median %.1f ms, min %.1f ms, max %.1f ms over %d starts (target: median < 100 ms)\n",
        samples[samples.size() / 2], samples.front(), samples.back(), runs);
    return samples[samples.size() / 2] < 100.0 ? 0 : 1;
}
