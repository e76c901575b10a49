#include "velk-controller/Allocator.h"

#include <malloc.h>

namespace {

constexpr int heapBlockLimit = 32 * 1024 * 1024;
constexpr int retainedFreeMemory = 64 * 1024 * 1024;

} // namespace

namespace velkcontroller {

bool tuneAllocatorForLargeMessages()
{
    const bool heapBlocks = ::mallopt(M_MMAP_THRESHOLD, heapBlockLimit) == 1;
    const bool retained = ::mallopt(M_TRIM_THRESHOLD, retainedFreeMemory) == 1;
    return heapBlocks && retained;
}

} // namespace velkcontroller
