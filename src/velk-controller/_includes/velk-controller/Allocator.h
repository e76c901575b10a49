#pragma once

namespace velkcontroller {

/// Requests and replies of the file transfer carry parts of several MiB, as Base64 text in more
/// than one copy (UTF-16, Latin-1). By default glibc hands such blocks back to the kernel when a
/// request frees them, and the next request faults every page in again; on virtual machines that
/// costs several times the work itself. From the call on, blocks up to 32 MiB (the Base64 text of
/// a 12 MiB part) come from the heap, and up to 16 MiB of freed memory stay there per arena for
/// the next request. The HTTP workers share at most two arenas: each worker thread would
/// otherwise keep an arena of its own, each holding its retained memory.
///
/// Call once at start-up, on the main thread, before any other thread starts. False when the
/// allocator refused a setting (the service works as before, only slower).
bool tuneAllocatorForLargeMessages();

} // namespace velkcontroller
