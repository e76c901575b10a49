// A command run through the service's HTTP route against bare process creation on this machine,
// side by side in one process so that both meet the same load:
//   spawn_bench trip <port> <route> <runs>
//     one POST at a time on a keep-alive connection, alternating with one bare spawn; prints the
//     median microseconds of each: "<route> <spawn>"
//   spawn_bench rate <port> <route> <seconds> [threads = 8]
//     threads posting at once, then threads spawning at once, in alternating 0.5 s slices for the
//     given time each; prints the rate of each per second: "<route> <spawn>"
// A bare spawn is posix_spawnp("sh", "-c", "true") followed by waitpid, and nothing else.

#include "BareSpawn.h"
#include "httpconnector/Httplib.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "spawn_bench: %s\n", what);
    std::exit(1);
}

void spawnTrue()
{
    if (!bench::spawnShellTrue()) {
        fail("sh -c true failed");
    }
}

/// Posts {} to the route on one keep-alive connection; fails the benchmark on anything but 200.
class RouteClient
{
public:
    RouteClient(int port, std::string route)
        : m_client("127.0.0.1", port)
        , m_path("/api/v1/" + std::move(route))
    {
        m_client.set_tcp_nodelay(true);
        m_client.set_keep_alive(true);
        m_client.set_read_timeout(std::chrono::seconds(60));
    }

    void post()
    {
        const auto reply = m_client.Post(m_path.c_str(), "{}", "application/json");
        if (!reply || reply->status != 200) {
            fail("a request failed");
        }
    }

private:
    httplib::Client m_client;
    std::string m_path;
};

double microseconds(const std::function<void()>& once)
{
    const auto start = Clock::now();
    once();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int trip(int port, const std::string& route, int runs)
{
    RouteClient client(port, route);
    for (int i = 0; i < 10; ++i) {
        client.post();
        spawnTrue();
    }
    std::vector<double> posts;
    std::vector<double> spawns;
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first, so that neither always follows the other.
        if (i % 2 == 0) {
            posts.push_back(microseconds([&client] { client.post(); }));
            spawns.push_back(microseconds(spawnTrue));
        } else {
            spawns.push_back(microseconds(spawnTrue));
            posts.push_back(microseconds([&client] { client.post(); }));
        }
    }
    std::printf("%.0f %.0f\n", median(posts), median(spawns));
    return 0;
}

/// How many times threads running once() at once complete it within the slice.
long slice(int threads, std::chrono::duration<double> length, const std::function<std::function<void()>()>& makeOnce)
{
    std::atomic<long> done{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&done, end, once = makeOnce()] {
            while (Clock::now() < end) {
                once();
                ++done;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return done;
}

int rate(int port, const std::string& route, double seconds, int threads)
{
    const std::chrono::duration<double> length(0.5);
    const int slices = std::max(1, static_cast<int>(seconds / length.count()));
    const auto makePost = [port, &route] {
        auto client = std::make_shared<RouteClient>(port, route);
        return std::function<void()>([client] { client->post(); });
    };
    const auto makeSpawn = [] { return std::function<void()>(spawnTrue); };
    long posts = 0;
    long spawns = 0;
    double postSeconds = 0;
    double spawnSeconds = 0;
    for (int i = 0; i < slices; ++i) {
        // A slice counts until every thread has finished its last run.
        auto start = Clock::now();
        posts += slice(threads, length, makePost);
        postSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        spawns += slice(threads, length, makeSpawn);
        spawnSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("%.0f %.0f\n", posts / postSeconds, spawns / spawnSeconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "trip") == 0) {
        return trip(std::atoi(argv[2]), argv[3], std::max(10, std::atoi(argv[4])));
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "rate") == 0) {
        return rate(std::atoi(argv[2]), argv[3], std::max(0.5, std::atof(argv[4])),
                    argc == 6 ? std::max(1, std::atoi(argv[5])) : 8);
    }
    std::fprintf(
        stderr,
        "usage: spawn_bench trip <port> <route> <runs> | spawn_bench rate <port> <route> <seconds> [threads]\n");
    return 2;
}
