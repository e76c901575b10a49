#pragma once

class QObject;

namespace velkcontroller {

/// Requests and replies of the file transfer carry parts of several MiB as Base64 text. By default
/// glibc hands such blocks back to the kernel when a request frees them, and the next request
/// faults every page in again; on virtual machines that costs several times the work itself. From
/// the call on, blocks up to 32 MiB (the Base64 text of a 12 MiB part in UTF-16) come from the
/// heap, and up to 16 MiB of freed memory stay there per arena for the next request. The HTTP
/// workers share at most two arenas: each worker thread would otherwise keep an arena of its own,
/// each holding its retained memory.
///
/// Measured with 1 MiB parts (bench/upload_download.sh): without the retained memory the transfer
/// runs at 16-26 MiB/s instead of 85 (upload) and 180 (download); without the arena cap the peak
/// resident memory reaches 120 MiB instead of 44; the cap costs nothing measurable on small
/// requests.
///
/// Call once at start-up, on the main thread, before any other thread starts. False when the
/// allocator refused a setting (the service works as before, only slower).
bool tuneAllocatorForLargeMessages();

/// The retained memory above only serves a transfer in progress: after a burst of large requests
/// and replies, the heap keeps what they freed, scattered between blocks still in use, which no
/// threshold gives back (256 slow readers of download parts left 119 MiB resident 10 s after they
/// had gone). Once a second, on the event loop of owner's thread, freed heap memory above 16 MiB
/// is handed back to the kernel (malloc_trim): the same burst then settles at 20-26 MiB within a
/// second. Transfers of 1 or 8 MiB parts measured no slower (bench/upload_download.sh). The
/// timer is a child of owner.
void returnFreedMemoryPeriodically(QObject* owner);

} // namespace velkcontroller
