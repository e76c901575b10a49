/*
 * Tunes glibc malloc for a process that handles large messages. On a timer, it also hands freed
 * heap memory back to the system once more than 16 MiB of it sits unused.
 */
#include "velk-controller/Allocator.h"

#include <QObject>
#include <QTimer>

#include <cstddef>

#include <malloc.h>

namespace {

constexpr int heapBlockLimit = 32 * 1024 * 1024;
constexpr int retainedFreeMemory = 16 * 1024 * 1024;
constexpr int arenaLimit = 2;
constexpr std::size_t keptFreedMemory = std::size_t(16) * 1024 * 1024;
constexpr int trimIntervalMs = 1000;

} // namespace

namespace velkcontroller {

bool tuneAllocatorForLargeMessages()
{
    const bool heapBlocks = ::mallopt(M_MMAP_THRESHOLD, heapBlockLimit) == 1;
    const bool retained = ::mallopt(M_TRIM_THRESHOLD, retainedFreeMemory) == 1;
    const bool arenas = ::mallopt(M_ARENA_MAX, arenaLimit) == 1;
    // Each of the three settings is attempted whatever the others return; the result is true only
    // when all three were accepted.
    return heapBlocks && retained && arenas;
}

// Runs on owner's thread. mallinfo2 and malloc_trim lock each arena in turn, briefly.
void returnFreedMemoryPeriodically(QObject* owner)
{
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [] {
        // fordblks counts free bytes held by malloc. Above 16 MiB, malloc_trim(0) releases as much
        // as it can and keeps no padding.
        if (::mallinfo2().fordblks > keptFreedMemory) {
            ::malloc_trim(0);
        }
    });
    timer->start(trimIntervalMs);
}

} // namespace velkcontroller
