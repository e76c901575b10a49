#pragma once

#include "files/Descriptor.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velkcontroller {

/// One run of `sh -c <command>`, watched from the calling thread without an event loop.
///
/// The child is spawned without copying the service's address space (posix_spawn), leads a
/// process group of its own and starts with default signal handling and no blocked signals, so
/// that a command behaves as in a shell and signalGroup reaches the shell and all it started.
/// Its standard input is a pipe that stays open and unwritten; its output and error output are
/// read while it runs, so a talkative command never blocks on a full pipe. No other descriptor of
/// the service reaches it. What is kept of each stream is bounded (setOutputLimit): past the
/// bound, both streams are dropped and both pipes closed, so the command's next write fails.
///
/// The group is only ever signalled while its leader, the shell, is not yet reaped: until then no
/// other process can get its id, so no other group can be hit.
///
/// Not thread-safe: one thread owns a process. The destructor kills and reaps a child that is
/// still running.
class ShellProcess
{
public:
    ShellProcess() = default;
    ~ShellProcess();

    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    /// The environment of a command: "NAME=value" entries in UTF-8.
    using Environment = std::vector<QByteArray>;

    /// The entries of environment, built once and handed to any number of starts.
    static Environment environmentEntries(const QProcessEnvironment& environment);

    /// The most bytes kept of each stream; no bound by default. Set before start().
    void setOutputLimit(int bytes) { m_outputLimit = bytes; }
    /// The stream that passed the limit first, whose output and error output are then both dropped
    /// (read empty); nothing while both are within it.
    std::optional<QProcess::ProcessChannel> outputOverflow() const { return m_overflow; }

    /// False when the shell cannot be started: error() is then FailedToStart and errorString()
    /// says why.
    bool start(const QString& command, const Environment& environment);
    /// The start failed because the process or the system had no descriptor left (EMFILE,
    /// ENFILE): a shortage that passes, not a shell that cannot run.
    bool lacksDescriptors() const { return m_startError == EMFILE || m_startError == ENFILE; }

    /// Waits up to milliseconds (at once when it has ended already) for the end, reading the
    /// output meanwhile, and reaps the shell. True once the process has ended or never started;
    /// false, the shell left unreaped, once the output has passed its limit.
    bool waitForFinished(int milliseconds);

    /// The shell has started and not yet ended.
    bool isRunning() const { return m_pid > 0 && !m_exited; }

    /// Sends the signal to the process group of the child; nothing when it never started or has
    /// been reaped.
    void signalGroup(int signal);

    /// SIGTERM to the group, up to gracePeriod milliseconds for the shell to end, then SIGKILL to
    /// whatever is left of the group (the shell's children too), and the shell reaped.
    void terminate(int gracePeriod);

    QString errorString() const { return m_errorString; }

    /// As QProcess reports them: a process ended by a signal is CrashExit with the signal's
    /// number as its code and the error Crashed; otherwise the error is UnknownError.
    QProcess::ExitStatus exitStatus() const { return m_exitStatus; }
    int exitCode() const { return m_exitCode; }
    QProcess::ProcessError error() const { return m_error; }

    QByteArray readAllStandardOutput() { return std::exchange(m_output, {}); }
    QByteArray readAllStandardError() { return std::exchange(m_errorOutput, {}); }

private:
    /// Reads what the pipes hold now, without waiting.
    void drainPipes();
    void readPipe(files::Descriptor& descriptor, QByteArray& buffer, QProcess::ProcessChannel channel);
    /// Records the failure of a start and closes what it had opened.
    void failStart(int error);
    /// Waits up to milliseconds for the shell to end, reading the output meanwhile, and leaves it
    /// unreaped. True once it has ended or never started.
    bool waitForExit(int milliseconds);
    /// SIGKILL to the group and to the shell; nothing once reaped.
    void killAll();
    /// Collects the ended (or killed) shell's status; its id is free from then on.
    void reap();
    void closeDescriptors();

    /// The shell, which leads the process group of that id; -1 before the start and once reaped.
    pid_t m_pid = -1;
    /// The shell has ended and waits to be reaped.
    bool m_exited = false;
    files::Descriptor m_pidDescriptor;
    files::Descriptor m_input;
    files::Descriptor m_outputPipe;
    files::Descriptor m_errorPipe;
    QByteArray m_output;
    QByteArray m_errorOutput;
    int m_outputLimit = std::numeric_limits<int>::max();
    std::optional<QProcess::ProcessChannel> m_overflow;
    /// The errno of a failed start; 0 otherwise.
    int m_startError = 0;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
    int m_exitCode = 0;
    QProcess::ProcessError m_error = QProcess::UnknownError;
    QString m_errorString;
};

} // namespace velkcontroller
