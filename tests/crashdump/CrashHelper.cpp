// Installs the crash handler on the dumps directory given on the command line, then fails in the
// way that the mode names. Usage: crashdump_crash_helper MODE DUMPS_DIR [SECOND_DUMPS_DIR]
//   segv-main     a segmentation fault on the main thread
//   abort-thread  abort() on a second thread
//   second-init   init again with SECOND_DUMPS_DIR, then a segmentation fault
//   write-dump    write a dump without crashing; exit 0 when it was written
#include "crashdump/CrashHandler.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

[[noreturn]] void usage()
{
    std::fputs("usage: crashdump_crash_helper segv-main|abort-thread|second-init|write-dump DUMPS_DIR "
               "[SECOND_DUMPS_DIR]\n",
               stderr);
    std::exit(2);
}

// A volatile pointer, so the compiler cannot prove it null and replace the store with a trap.
void segfault()
{
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// The dumps directory is the only trace the tests look for; a core file is noise.
void disableCoreFiles()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        usage();
    }
    disableCoreFiles();
    const std::string mode = argv[1];
    auto* handler = crashdump::CrashHandler::instance();
    handler->init(argv[2]);

    if (mode == "segv-main") {
        segfault();
    } else if (mode == "abort-thread") {
        std::thread worker([] { std::abort(); });
        worker.join();
    } else if (mode == "second-init" && argc > 3) {
        handler->init(argv[3]);
        segfault();
    } else if (mode == "write-dump") {
        return handler->writeMinidump() ? 0 : 1;
    }
    usage();
}
