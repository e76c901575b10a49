// Serves one JSON echo route twice on loopback: through http::HttpServer and through a bare
// cpp-httplib server running the same parse-and-compose work, so that bench/http_server.sh
// can load both in one run. Prints "ports <framework> <bare>" and serves until SIGINT or SIGTERM.
// With a second argument, the bare server also answers "info" with that text as a constant
// JSON reply (bench/service.sh compares the service's "info" with it).

#include "BenchServer.h"

#include "httpconnector/HttpServer.h"
#include "httpconnector/Httplib.h"
#include "json/JsonIo.h"
#include "log/Log2.h"

#include <iostream>
#include <thread>

namespace {

/// Runs on the bare server's workers: what the framework's wrapper does for a JSON route.
void bareEcho(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject body =
        json::fromByteArray(QByteArray::fromRawData(request.body.data(), static_cast<int>(request.body.size())));
    const QByteArray reply = json::toByteArray(body, QJsonDocument::Compact);
    response.set_content(reply.constData(), static_cast<std::size_t>(reply.size()), "application/json");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: http_bench <log settings file> [constant info reply]\n";
        return 2;
    }
    // Logging as the service configures it, so that filtered records cost what they cost there.
    const appkit::logger::Log2 log(argv[1]);

    // Every thread started from here on inherits the mask; the main thread waits for the signal.
    const sigset_t stopSignals = bench::blockStopSignals();

    const int frameworkPort = bench::freePort();
    http::HttpServer framework({"127.0.0.1", frameworkPort}, nullptr, nullptr);
    framework.addRoute(http::HttpMethod::POST, "echo", [](const QJsonObject& request) { return request; });
    framework.listen();

    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    bare.Post("/api/v1/echo", bareEcho);
    if (argc == 3) {
        bare.Post("/api/v1/info", [reply = std::string(argv[2])](const httplib::Request&, httplib::Response& response) {
            response.set_content(reply, "application/json");
        });
    }
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareListener([server = &bare] { server->listen_after_bind(); });

    std::cout << "ports " << frameworkPort << ' ' << barePort << std::endl;

    bench::waitForStopSignal(stopSignals);
    while (!bare.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bare.stop();
    bareListener.join();
    return 0;
}
