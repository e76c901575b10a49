#pragma once

class QCoreApplication;

namespace appkit {

/// SIGINT and SIGTERM end the application's event loop (exit code 0). The signal handler only
/// writes one byte into a pipe; the event loop reads it and quits. Crash signals and SIGCHLD
/// are left alone. Call once, on the main thread, before the event loop starts.
void installSignalHandler(QCoreApplication* application);

} // namespace appkit
