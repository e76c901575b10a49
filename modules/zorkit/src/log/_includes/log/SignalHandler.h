#pragma once

class QCoreApplication;

namespace appkit {

/// Blocks SIGINT and SIGTERM in the calling thread, so that one sent while the application starts
/// stays pending instead of killing it. Call first thing in main, before any thread starts: every
/// thread started later inherits the mask, and installSignalHandler() takes the pending signal.
/// Child processes inherit the mask too: whoever starts one resets it in the child.
void blockStopSignals();

/// SIGINT and SIGTERM end the application's event loop (exit code 0). The signal handler only
/// writes one byte into a pipe; the event loop reads it and quits, so a signal that came before
/// the loop runs ends it as soon as it starts. Unblocks both signals in the calling thread only:
/// the other threads keep them blocked, so the kernel hands them to this thread. Crash signals
/// and SIGCHLD are left alone. Call once, on the main thread, before the event loop starts.
void installSignalHandler(QCoreApplication* application);

} // namespace appkit
