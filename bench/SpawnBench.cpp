// Bare process creation on this machine: the reference for the command service's figures.
//   spawn_bench latency <runs>                   median microseconds of one `sh -c true`
//   spawn_bench ceiling <seconds> [threads = 8]  `sh -c true` per second, threads spawning at once
// Each spawn is posix_spawnp("sh", "-c", "true") followed by waitpid, and nothing else.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool spawnTrue()
{
    char shell[] = "sh";
    char flag[] = "-c";
    char line[] = "true";
    char* argv[] = {shell, flag, line, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int latency(int runs)
{
    for (int i = 0; i < 20; ++i) {
        spawnTrue();
    }
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!spawnTrue()) {
            std::fprintf(stderr, "spawn_bench: sh -c true failed\n");
            return 1;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("%.0f\n", samples[samples.size() / 2]);
    return 0;
}

int ceiling(double seconds, int threads)
{
    std::atomic<long> spawned{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&spawned, &failed, end] {
            while (Clock::now() < end) {
                if (!spawnTrue()) {
                    failed = true;
                    return;
                }
                ++spawned;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failed) {
        std::fprintf(stderr, "spawn_bench: sh -c true failed\n");
        return 1;
    }
    std::printf("%.0f\n", spawned / std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "latency") == 0) {
        return latency(std::max(10, std::atoi(argv[2])));
    }
    if (argc >= 3 && std::strcmp(argv[1], "ceiling") == 0) {
        return ceiling(std::max(0.1, std::atof(argv[2])), argc > 3 ? std::max(1, std::atoi(argv[3])) : 8);
    }
    std::fprintf(stderr, "usage: spawn_bench latency <runs> | spawn_bench ceiling <seconds> [threads]\n");
    return 2;
}
