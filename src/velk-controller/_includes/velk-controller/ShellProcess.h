#pragma once

#include <QProcess>

namespace velkcontroller {

/// A QProcess whose child leads a process group of its own and starts with default signal
/// handling, so that a command behaves as it would in a shell and can be ended as a whole:
/// signalGroup reaches the shell and every process it started.
class ShellProcess : public QProcess
{
    Q_OBJECT

public:
    explicit ShellProcess(QObject* parent = nullptr);

    /// Sends the signal to the child's whole process group; nothing when it never started.
    void signalGroup(int signal);

protected:
    void setupChildProcess() override;

private:
    qint64 m_groupId = 0;
};

} // namespace velkcontroller
