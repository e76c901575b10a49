#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <sys/types.h>

#include <utility>

namespace velkcontroller {

/// One run of `sh -c <command>`, watched from the calling thread without an event loop.
///
/// The child is spawned without copying the service's address space (posix_spawn), leads a
/// process group of its own and starts with default signal handling and no blocked signals, so
/// that a command behaves as in a shell and signalGroup reaches the shell and all it started.
/// Its standard input is a pipe that stays open and unwritten; its output and error output are
/// read while it runs, so a talkative command never blocks on a full pipe. No other descriptor of
/// the service reaches it.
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

    /// False when the shell cannot be started: error() is then FailedToStart.
    bool start(const QString& command, const QProcessEnvironment& environment);

    /// Waits up to milliseconds (at once when it has ended already) for the end, reading the
    /// output meanwhile. True once the process has ended or never started.
    bool waitForFinished(int milliseconds);

    bool isRunning() const { return m_pid > 0; }

    /// Sends the signal to the process group of the child; nothing when it never started.
    void signalGroup(int signal);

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
    void readPipe(int& descriptor, QByteArray& buffer);
    void reap();
    void closeDescriptors();

    pid_t m_pid = -1;
    pid_t m_groupId = -1;
    int m_pidDescriptor = -1;
    int m_input = -1;
    int m_outputPipe = -1;
    int m_errorPipe = -1;
    QByteArray m_output;
    QByteArray m_errorOutput;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
    int m_exitCode = 0;
    QProcess::ProcessError m_error = QProcess::UnknownError;
};

} // namespace velkcontroller
