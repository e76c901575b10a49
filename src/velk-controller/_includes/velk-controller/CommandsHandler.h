#pragma once

#include "core/controller/ControllerGeneralSettings.h"
#include "velk-controller/Preferences.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <atomic>
#include <mutex>

namespace velkcontroller {

class ShellProcess;

/// The command service: runs the configured actions as shell commands.
///
/// Handlers run on HTTP worker threads, several at once. m_breakFlag is atomic; m_releaseType
/// and m_generalSettings are guarded by m_stateMutex; everything else is fixed at construction.
class CommandsHandler : public QObject
{
    Q_OBJECT

public:
    /// One configured action; its name is also its route name.
    struct ActionParameters
    {
        QString name;
        QString command;
        /// Milliseconds; negative: the service default; 0: no limit.
        int processTimeout = -1;
    };

    CommandsHandler(const velkcore::ControllerGeneralSettings& generalSettings, const Preferences& preferences,
                    QObject* parent = nullptr);
    ~CommandsHandler() override;

    /// The "actions" array of the actions file, in file order. Throws on a missing or invalid file;
    /// an invalid action's error carries its index and key ("2 > command").
    static QList<ActionParameters> loadActions(const QString& path);

    /// Any thread. Every running command sees it at its next poll; every command start clears it.
    void setBreakFlag(bool value);

Q_SIGNALS:
    void releaseTypeChanged(const QString& releaseType);
    void controllerNameChanged(const QString& name);

private:
    friend class CommandsHandlerTestAccess;

    /// Fills and runs one action; its own failures become the failure reply, never an exception.
    QJsonObject handleCommand(const ActionParameters& action, const QJsonObject& request);

    /// Each "$$word" is replaced by the request member "word" as one single-quoted shell word
    /// (absent, null or empty: nothing), in one pass that never rescans inserted text.
    QString substituteParams(const QString& command, const QJsonObject& request);
    bool containsParams(const QString& command);

    /// Runs "sh -c command" and waits for its end, the time limit or a cancel.
    QJsonObject runProcess(const QString& command, int processTimeout);
    QJsonObject terminate(ShellProcess& process, const QString& message);
    QProcessEnvironment commandEnvironment();

    velkcore::ControllerGeneralSettings m_generalSettings;
    const int m_defaultProcessTimeout;
    std::atomic<bool> m_breakFlag{false};
    QString m_releaseType;
    const QProcessEnvironment m_systemEnvironment;
    mutable std::mutex m_stateMutex;
};

} // namespace velkcontroller
