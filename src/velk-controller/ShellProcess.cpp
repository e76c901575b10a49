#include "velk-controller/ShellProcess.h"

#include "exception/IoError.h"

#include <QElapsedTimer>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velkcontroller {

namespace {

constexpr int readBlock = 65536;

/// A pipe whose ends close on exec; the parent's end does not block.
bool openPipe(files::Descriptor& childEnd, files::Descriptor& parentEnd, bool childReads)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    childEnd.reset(childReads ? ends[0] : ends[1]);
    parentEnd.reset(childReads ? ends[1] : ends[0]);
    ::fcntl(parentEnd.get(), F_SETFL, O_NONBLOCK);
    return true;
}

/// Owns the child ends of the three pipes until the spawn has duplicated them.
struct ChildEnds
{
    std::array<files::Descriptor, 3> descriptors;
};

} // namespace

ShellProcess::~ShellProcess()
{
    if (m_pid > 0) {
        killAll();
        reap();
    }
    closeDescriptors();
}

ShellProcess::Environment ShellProcess::environmentEntries(const QProcessEnvironment& environment)
{
    Environment entries;
    for (const QString& variable : environment.toStringList()) {
        entries.push_back(variable.toUtf8());
    }
    return entries;
}

bool ShellProcess::start(const QString& command, const Environment& environment)
{
    ChildEnds child;
    if (!openPipe(child.descriptors[0], m_input, true) || !openPipe(child.descriptors[1], m_outputPipe, false)
        || !openPipe(child.descriptors[2], m_errorPipe, false)) {
        failStart(errno);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        // dup2 leaves the copy open across exec; the originals close on exec.
        posix_spawn_file_actions_adddup2(&actions, child.descriptors[target].get(), target);
    }
    // Nothing else of the service's: a daemon that a command starts must not keep its listening
    // sockets, connections or files open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The service ignores SIGPIPE (the HTTP library does so) and may block signals; exec keeps
    // both, and a pipeline in a command must see the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    const QByteArray line = command.toUtf8();
    char shell[] = "sh";
    char flag[] = "-c";
    std::vector<char*> arguments{shell, flag, const_cast<char*>(line.constData()), nullptr};
    // exec only reads the entries.
    std::vector<char*> environmentBlock;
    environmentBlock.reserve(environment.size() + 1);
    for (const QByteArray& variable : environment) {
        environmentBlock.push_back(const_cast<char*>(variable.constData()));
    }
    environmentBlock.push_back(nullptr);

    pid_t pid = -1;
    const int failure = ::posix_spawnp(&pid, shell, &actions, &attributes, arguments.data(), environmentBlock.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        failStart(failure);
        return false;
    }
    m_pid = pid;
    // The child's ends go first: a command holds at most six descriptors at any moment.
    for (files::Descriptor& end : child.descriptors) {
        end.reset();
    }
    m_pidDescriptor.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return true;
}

void ShellProcess::failStart(int error)
{
    m_error = QProcess::FailedToStart;
    m_startError = error;
    m_errorString = QString::fromStdString(exception::systemError(error));
    closeDescriptors();
}

bool ShellProcess::waitForFinished(int milliseconds)
{
    // Past the output limit the shell stays unreaped, so that its whole group can still be stopped.
    if (!waitForExit(milliseconds) || m_overflow) {
        return false;
    }
    if (m_pid > 0) {
        reap();
    }
    return true;
}

bool ShellProcess::waitForExit(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (isRunning()) {
        const qint64 remaining = milliseconds < 0 ? -1 : milliseconds - clock.elapsed();
        if (milliseconds >= 0 && remaining < 0) {
            return false;
        }
        std::array<pollfd, 3> watched{
            {{m_pidDescriptor.get(), POLLIN, 0}, {m_outputPipe.get(), POLLIN, 0}, {m_errorPipe.get(), POLLIN, 0}}};
        // Without a process descriptor the end is found by polling now and then.
        const int timeout = !m_pidDescriptor.isValid() ? std::min<qint64>(remaining < 0 ? 10 : remaining, 10)
                                                       : static_cast<int>(remaining);
        if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
            return false;
        }
        drainPipes();
        if (watched[0].revents != 0 || !m_pidDescriptor.isValid()) {
            // WNOWAIT: the shell stays a zombie, holding its id and so its group's.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                && info.si_pid == m_pid) {
                m_exited = true;
                drainPipes();
            }
        }
    }
    return true;
}

void ShellProcess::signalGroup(int signal)
{
    if (m_pid > 0) {
        ::kill(-m_pid, signal);
    }
}

void ShellProcess::terminate(int gracePeriod)
{
    signalGroup(SIGTERM);
    waitForExit(gracePeriod);
    killAll();
    waitForExit(-1);
    if (m_pid > 0) {
        reap();
    }
}

void ShellProcess::killAll()
{
    if (m_pid > 0) {
        signalGroup(SIGKILL);
        // Also a shell that left its group.
        ::kill(m_pid, SIGKILL);
    }
}

void ShellProcess::drainPipes()
{
    readPipe(m_outputPipe, m_output, QProcess::StandardOutput);
    readPipe(m_errorPipe, m_errorOutput, QProcess::StandardError);
}

void ShellProcess::readPipe(files::Descriptor& descriptor, QByteArray& buffer, QProcess::ProcessChannel channel)
{
    std::array<char, readBlock> block;
    while (descriptor.isValid()) {
        const ssize_t count = ::read(descriptor.get(), block.data(), block.size());
        if (count > 0 && count > m_outputLimit - buffer.size()) {
            // Nothing more is read: the command's next writes fail (SIGPIPE by default) and
            // waiting on it never spins on a full pipe.
            m_overflow = channel;
            m_output = QByteArray();
            m_errorOutput = QByteArray();
            m_outputPipe.reset();
            m_errorPipe.reset();
        } else if (count > 0) {
            buffer.append(block.data(), static_cast<int>(count));
        } else if (count < 0 && errno == EAGAIN) {
            return;
        } else if (count == 0 || errno != EINTR) {
            descriptor.reset(); // end of output, or an unreadable pipe
        }
    }
}

void ShellProcess::reap()
{
    int status = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
    if (ended == m_pid) {
        m_exitStatus = WIFSIGNALED(status) ? QProcess::CrashExit : QProcess::NormalExit;
        m_exitCode = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
        m_error = WIFSIGNALED(status) ? QProcess::Crashed : QProcess::UnknownError;
    }
    m_pid = -1;
    m_exited = false;
}

void ShellProcess::closeDescriptors()
{
    m_pidDescriptor.reset();
    m_input.reset();
    m_outputPipe.reset();
    m_errorPipe.reset();
}

} // namespace velkcontroller
