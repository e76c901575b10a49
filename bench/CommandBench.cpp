// Time per command of the command service against a bare spawn of the same shell line, in one run.
//   command_bench [runs]

#include "BareSpawn.h"
#include "CommandsHandlerTestAccess.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each call of once() is timed on its own and the samples are sorted. main passes at least 10
// runs, so the vector is never empty.
double medianMicroseconds(int runs, const std::function<void()>& once)
{
    std::vector<double> samples;
    samples.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        once();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 300 samples this is index 150, the upper of the two middle ones.
    return samples[samples.size() / 2];
}

void posixSpawnTrue()
{
    bench::spawnShellTrue();
}

void qprocessTrue()
{
    QProcess process;
    process.start("sh", {"-c", "true"});
    // A timeout of -1 waits with no limit, so each sample spans the child's whole life.
    process.waitForFinished(-1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Runs are at least 10, or 300 when no argument is given.
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;

    const auto handler = velkcontroller::CommandsHandlerTestAccess::create(
        velkcore::ControllerGeneralSettings{"id", "name", "stable"}, velkcontroller::Preferences());
    velkcontroller::CommandsHandlerTestAccess access(*handler);
    const velkcontroller::CommandsHandler::ActionParameters action{"true", "true", -1};

    // Interleave warm-up so page cache and allocator state are alike for all three.
    for (int i = 0; i < 20; ++i) {
        posixSpawnTrue();
        qprocessTrue();
        access.handleCommand(action, {});
    }
    // The variants are measured one after another, each in its own block, after the interleaved
    // warm-up.
    const double spawn = medianMicroseconds(runs, posixSpawnTrue);
    const double qprocess = medianMicroseconds(runs, qprocessTrue);
    const double service = medianMicroseconds(runs, [&access, &action] { access.handleCommand(action, {}); });

    std::printf("runs per variant:            %d\n", runs);
    std::printf("bare posix_spawn sh -c true: %8.0f us median\n", spawn);
    std::printf("bare QProcess sh -c true:    %8.0f us median\n", qprocess);
    std::printf("handleCommand(true):         %8.0f us median\n", service);
    // Both ratios are only printed. The exit status is 0 whatever they are; 1200 us against 900
    // us, for example, prints 1.33.
    std::printf("ratio to posix_spawn:        %8.2f (target <= 1.5)\n", service / spawn);
    std::printf("ratio to QProcess:           %8.2f\n", service / qprocess);
    return 0;
}
