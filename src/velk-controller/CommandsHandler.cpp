#include "velk-controller/CommandsHandler.h"

#include "core/CommandReply.h"
#include "core/ControllerResponseTags.h"
#include "json/JsonComposer.h"
#include "json/JsonIo.h"
#include "log/Log2.h"
#include "velk-controller/ShellProcess.h"

#include <QElapsedTimer>
#include <QRegExp>

#include <csignal>

namespace {

constexpr const char* nameTag = "name";
constexpr const char* commandTag = "command";
constexpr const char* processTimeoutTag = "process_timeout";
constexpr const char* actionsTag = "actions";
constexpr const char* releaseTagVariable = "RELEASE_TAG";
constexpr const char* defaultDeveloperMode = "stable";
constexpr const char* shell = "sh";

constexpr int pollInterval = 100;
constexpr int terminateWait = 30000;

const QString placeholderPattern = QStringLiteral("\\$\\$(\\w+)");

/// One single-quoted shell word; a quote inside becomes '\''.
QString quotedShellWord(QString value)
{
    value.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

} // namespace

template <>
struct FromJsonConverter<velkcontroller::CommandsHandler::ActionParameters>
{
    static velkcontroller::CommandsHandler::ActionParameters get(const QJsonValue& value)
    {
        const QJsonObject object = FromJsonConverter<QJsonObject, QJsonObject>::get(value);
        velkcontroller::CommandsHandler::ActionParameters action;
        action.name = json::fromObject<QString>(object, nameTag);
        action.command = json::fromObject<QString>(object, commandTag);
        action.processTimeout = json::fromObjectWithDefault(object, processTimeoutTag, action.processTimeout);
        return action;
    }
};

namespace velkcontroller {

CommandsHandler::CommandsHandler(const velkcore::ControllerGeneralSettings& generalSettings,
                                 const Preferences& preferences, QObject* parent)
    : QObject(parent)
    , m_generalSettings(generalSettings)
    , m_defaultProcessTimeout(preferences.processTimeout)
    , m_releaseType(generalSettings.releaseType)
    , m_systemEnvironment(QProcessEnvironment::systemEnvironment())
{
}

CommandsHandler::~CommandsHandler() = default;

QList<CommandsHandler::ActionParameters> CommandsHandler::loadActions(const QString& path)
{
    return json::fromValue<QList<ActionParameters>>(json::fromFile(path).value(actionsTag));
}

void CommandsHandler::setBreakFlag(bool value)
{
    m_breakFlag = value;
}

QJsonObject CommandsHandler::handleCommand(const ActionParameters& action, const QJsonObject& request)
{
    try {
        return runProcess(substituteParams(action.command, request), action.processTimeout);
    } catch (const std::exception& error) {
        const QString message = QLatin1String("Unable to handle '") + action.name + QLatin1String("' command: ")
            + QString::fromUtf8(error.what());
        LOG_WARNING << message;
        return velkcore::failureReply(message);
    }
}

QString CommandsHandler::substituteParams(const QString& command, const QJsonObject& request)
{
    QRegExp placeholder(placeholderPattern);
    QString result;
    int position = 0;
    int found = 0;
    while ((found = placeholder.indexIn(command, position)) != -1) {
        result += command.midRef(position, found - position);
        const QString name = placeholder.cap(1);
        const QString value = json::fromObjectWithDefault(request, name, QString());
        if (value.contains(QChar::Null)) {
            // The shell would cut the line at the NUL.
            BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue() << exception::json::Key(name));
        }
        if (!value.isEmpty()) {
            result += quotedShellWord(value);
        }
        position = found + placeholder.matchedLength();
    }
    if (position == 0) {
        return command;
    }
    result += command.midRef(position);
    LOG_DEBUG << "Command to launch: " << result;
    return result;
}

bool CommandsHandler::containsParams(const QString& command)
{
    return QRegExp(placeholderPattern).indexIn(command) != -1;
}

QProcessEnvironment CommandsHandler::commandEnvironment()
{
    QString releaseType;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_releaseType.isEmpty()) {
            m_releaseType = QLatin1String(defaultDeveloperMode);
        }
        releaseType = m_releaseType;
    }
    QProcessEnvironment environment = m_systemEnvironment;
    environment.insert(QLatin1String(releaseTagVariable), releaseType);
    return environment;
}

// Runs on an HTTP worker thread and blocks it until the command is over.
QJsonObject CommandsHandler::runProcess(const QString& command, int processTimeout)
{
    const int limit = processTimeout < 0 ? m_defaultProcessTimeout : processTimeout;
    m_breakFlag = false;

    ShellProcess process;
    // Qt keeps reporting Timedout after every poll that did not see the end: that is no error.
    QProcess::ProcessError error = QProcess::UnknownError;
    QObject::connect(&process, &QProcess::errorOccurred, &process, [&error](QProcess::ProcessError occurred) {
        if (occurred != QProcess::Timedout) {
            error = occurred;
        }
    });
    process.setProcessEnvironment(commandEnvironment());
    process.start(QLatin1String(shell), {QStringLiteral("-c"), command});

    QElapsedTimer clock;
    clock.start();
    const auto limitPassed = [&clock, limit] { return limit != 0 && clock.elapsed() >= limit; };
    // Each wait also drains the pipes, so a talkative command never blocks on a full pipe.
    for (;;) {
        process.waitForFinished(pollInterval);
        if (process.state() == QProcess::NotRunning || limitPassed() || m_breakFlag) {
            break;
        }
    }

    if (m_breakFlag) {
        return terminate(process, QStringLiteral("Process terminated by user"));
    }
    if (limitPassed()) {
        return terminate(process, QStringLiteral("Process terminated by timeout (%1 ms)").arg(limit));
    }

    const bool started = error != QProcess::FailedToStart;
    return json::JsonObjectBuilder()
        .add(velkcore::exitStatusTag, started ? process.exitStatus() : QProcess::NormalExit)
        .add(velkcore::exitCodeTag, started ? process.exitCode() : 0)
        .add(velkcore::errorTypeTag, error)
        .add(velkcore::errorOutputTag, process.readAllStandardError())
        .add(velkcore::processOutputTag, process.readAllStandardOutput());
}

/// SIGTERM to the command's whole process group, then, after the wait, SIGKILL to whatever of
/// it is left: the shell's children must not outlive the reply.
QJsonObject CommandsHandler::terminate(ShellProcess& process, const QString& message)
{
    process.signalGroup(SIGTERM);
    process.waitForFinished(terminateWait);
    process.signalGroup(SIGKILL);
    process.waitForFinished(-1);
    return velkcore::failureReply(message);
}

} // namespace velkcontroller
