// Preloaded into the service by the crash test: once the file named by VELK_CRASH_TRIGGER
// exists, a thread of the process writes through a null pointer. The service itself has no
// way to crash on request.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

[[gnu::noinline]] void crash()
{
    // An address the compiler cannot see is null, so it cannot drop the store as undefined.
    auto* nowhere = reinterpret_cast<volatile int*>(std::strtoul("0", nullptr, 10));
    *nowhere = 1;
}

[[gnu::constructor]] void armCrash()
{
    const char* trigger = std::getenv("VELK_CRASH_TRIGGER");
    if (!trigger) {
        return;
    }
    std::thread([path = std::string(trigger)] {
        for (int i = 0; i < 60000 && ::access(path.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        crash();
    }).detach();
}

} // namespace
