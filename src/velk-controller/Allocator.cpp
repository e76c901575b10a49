#include "velk-controller/Allocator.h"

#include <malloc.h>

namespace {

constexpr int heapBlockLimit = 32 * 1024 * 1024;
constexpr int retainedFreeMemory = 16 * 1024 * 1024;
constexpr int arenaLimit = 2;

} // namespace

namespace velkcontroller {

bool tuneAllocatorForLargeMessages()
{
    const bool heapBlocks = ::mallopt(M_MMAP_THRESHOLD, heapBlockLimit) == 1;
    const bool retained = ::mallopt(M_TRIM_THRESHOLD, retainedFreeMemory) == 1;
    const bool arenas = ::mallopt(M_ARENA_MAX, arenaLimit) == 1;
    return heapBlocks && retained && arenas;
}

} // namespace velkcontroller
