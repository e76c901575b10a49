#include "velk-controller/CommandsHandler.h"

#include "core/CommandReply.h"
#include "core/ControllerCommands.h"
#include "core/ControllerResponseTags.h"
#include "Defs.h"
#include "core/FileUtility.h"
#include "exception/ErrorInfo.h"
#include "httpconnector/HttpServer.h"
#include "json/JsonComposer.h"
#include "json/JsonIo.h"
#include "log/Log2.h"
#include "qt/Strings.h"
#include "velk-controller/Paths.h"
#include "velk-controller/ShellProcess.h"

#include <QElapsedTimer>
#include <QRegExp>

#include <algorithm>
#include <csignal>
#include <cstdint>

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
constexpr int tempFilesClearTimerInterval = 15000;

const QString placeholderPattern = QStringLiteral("\\$\\$(\\w+)");

/// A release type travels in the environment of every command and in the settings file.
constexpr int maxModeNameBytes = 255;

/// Throws exception::json::UnexpectedValue for a mode name with a control character (NUL
/// included) or of more than maxModeNameBytes bytes of UTF-8.
void checkModeName(const QString& mode)
{
    const bool control = std::any_of(mode.begin(), mode.end(),
                                     [](QChar character) { return character.category() == QChar::Other_Control; });
    if (control || mode.toUtf8().size() > maxModeNameBytes) {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue()
                              << exception::json::Key(velkcore::modeNameTag)
                              << exception::ExceptionInfo("a mode name is at most 255 bytes of UTF-8 without "
                                                          "control characters"));
    }
}

/// The command started and exited with 0. A reply that cannot be read counts as a failure.
bool commandSucceeded(const QJsonObject& reply) noexcept
{
    try {
        return json::fromObject<QProcess::ExitStatus>(reply, velkcore::exitStatusTag) == QProcess::NormalExit
            && json::fromObjectWithDefault(reply, velkcore::exitCodeTag, 0) == 0
            && json::fromObjectWithDefault(reply, velkcore::errorTypeTag, QProcess::UnknownError)
            == QProcess::UnknownError;
    } catch (const std::exception&) {
        return false;
    }
}

/// One single-quoted shell word; a quote inside becomes '\''.
QString quotedShellWord(QString value)
{
    value.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

/// The longest file name, in bytes, that a Linux file system takes.
constexpr int maxFileNameBytes = 255;

/// Why name is no bare file name that stays inside the temporary directory and names a file of its
/// own; empty when it is one.
QString invalidFileNameReason(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QChar::Null)) {
        return QStringLiteral("a bare file name is expected");
    }
    if (strings::toUtf8(name).size() > maxFileNameBytes) {
        return QStringLiteral("longer than %1 bytes").arg(maxFileNameBytes);
    }
    return {};
}

/// The byte count of valid, padded Base64 text, without decoding it again.
int base64DecodedSize(const QString& text)
{
    const int padding = text.endsWith(QLatin1String("==")) ? 2 : text.endsWith(QLatin1Char('=')) ? 1 : 0;
    return text.size() / 4 * 3 - padding;
}

/// Drops the processor's previous upload and starts one at path, with the count and size of the
/// request. Both are bounded before the per-part table or the file exist: the count by a fixed
/// limit, the size by the free space, since the digest reads every byte of the file, holes
/// included. False, with the reason in errorStr, when the request is refused.
bool startUpload(velkcore::FilePartsProcessor& processor, const QString& path, const QJsonObject& param,
                 QString& errorStr)
{
    processor.clear(true);
    const auto partsCount = json::fromObject<std::uint64_t>(param, velkcore::filePartsCountTag);
    const auto size = json::fromObject<std::uint64_t>(param, velkcore::fileSizeTag);
    if (partsCount > velkcore::FilePartsProcessor::maxPartsCount) {
        errorStr = QStringLiteral("File parts count (%1) exceeds the limit (%2)")
                       .arg(QString::number(partsCount), QString::number(velkcore::FilePartsProcessor::maxPartsCount));
        return false;
    }
    const QString directory = strings::fromUtf8(appkit::tmpPath());
    const std::uint64_t available = velkcore::availableSpace(directory);
    if (size > available) {
        errorStr = QStringLiteral("File size (%1) exceeds the free space (%2) of %3")
                       .arg(QString::number(size), QString::number(available), directory);
        return false;
    }
    processor.initFile(path, partsCount, size);
    return true;
}

/// A part may extend the file past its declared size (the digest covers what is on disk), but not
/// past the free space: a part far beyond the end would make a sparse file whose digest reads for
/// hours. False, with the reason in errorStr, when the part ends beyond that bound.
bool partFits(const velkcore::FilePartsProcessor& processor, std::uint64_t offset, const QByteArray& content,
              QString& errorStr)
{
    const QString directory = strings::fromUtf8(appkit::tmpPath());
    const std::uint64_t available = velkcore::availableSpace(directory);
    const std::uint64_t limit = available > UINT64_MAX - processor.fileSize() ? UINT64_MAX
                                                                              : processor.fileSize() + available;
    const auto length = static_cast<std::uint64_t>(content.size());
    if (offset <= limit && length <= limit - offset) {
        return true;
    }
    errorStr = QStringLiteral("File part at offset %1 with %2 bytes exceeds file size (%3) plus the free space (%4) "
                              "of %5")
                   .arg(QString::number(offset), QString::number(length), QString::number(processor.fileSize()),
                        QString::number(available), directory);
    return false;
}

/// The last line of the command's error output, up to a NUL, after trimming the whole text.
QString servedFileName(const QJsonObject& commandReply)
{
    QByteArray output = json::fromObjectWithDefault(commandReply, velkcore::errorOutputTag, QByteArray());
    const int nul = output.indexOf('\0');
    if (nul >= 0) {
        output.truncate(nul);
    }
    return QString::fromUtf8(output).trimmed().split(QLatin1Char('\n')).last();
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

CommandsHandler::CommandsHandler(std::unique_ptr<http::HttpServer> server,
                                 const velkcore::ControllerGeneralSettings& generalSettings,
                                 const QList<ActionParameters>& actions, const Preferences& preferences,
                                 QObject* parent)
    : QObject(parent)
    , m_server(std::move(server))
    , m_generalSettings(generalSettings)
    , m_filePartsProcessors{{velkcore::loadImageTag, std::make_shared<velkcore::FilePartsProcessor>()}}
    , m_defaultProcessTimeout(preferences.processTimeout)
    , m_fileReceiveTimeout(preferences.fileReceiveTimeout)
    , m_fileUploadProcessors{{velkcore::getServiceLogsTag, std::make_shared<FileUploadProcessor>()},
                             {velkcore::getDeviceInfoTag, std::make_shared<FileUploadProcessor>()}}
    , m_releaseType(generalSettings.releaseType)
    , m_systemEnvironment(QProcessEnvironment::systemEnvironment())
{
    QObject::connect(&m_tempFilesClearTimer, &QTimer::timeout, this, &CommandsHandler::removeIdleUploads);
    m_tempFilesClearTimer.start(tempFilesClearTimerInterval);

    for (const ActionParameters& action : actions) {
        registerActionRoute(action);
    }
    registerFixedRoutes(actions);
}

CommandsHandler::~CommandsHandler()
{
    // A command without a time limit would otherwise keep its worker, and so the server's stop,
    // waiting for ever.
    m_stopping = true;
    m_server.reset();
}

void CommandsHandler::registerActionRoute(const ActionParameters& action)
{
    using Handler = http::HttpServer::JsonToJsonHandler;
    Handler handler;
    if (action.name == QLatin1String(velkcore::loadImageTag)) {
        handler = [this, action](const QJsonObject& request) { return loadFile(action, request); };
    } else if (action.name == QLatin1String(velkcore::getServiceLogsTag)
               || action.name == QLatin1String(velkcore::getDeviceInfoTag)) {
        handler = [this, action](const QJsonObject& request) { return processGetFileRequest(action, request); };
    } else {
        handler = [this, action](const QJsonObject& request) { return handleCommand(action, request); };
    }
    m_server->addRoute(http::HttpMethod::POST, action.name, handler);

    if (action.name == QLatin1String(velkcore::controllerUpgradeTag)) {
        m_server->addRoute(http::HttpMethod::POST, velkcore::setDeveloperModeTag,
                           Handler([this, action](const QJsonObject& request) { return setDeveloperMode(action, request); }));
    }
}

void CommandsHandler::registerFixedRoutes(const QList<ActionParameters>& actions)
{
    using JsonHandler = http::HttpServer::JsonToJsonHandler;
    using NoneHandler = http::HttpServer::NoneToJsonHandler;
    const auto post = http::HttpMethod::POST;
    m_server->addRoute(post, velkcore::infoTag, NoneHandler([] {
                           return QJsonObject(json::JsonObjectBuilder()
                                                  .add(velkcore::versionTag, QStringLiteral(VERSION))
                                                  .add(velkcore::revisionTag, QStringLiteral(REVISION)));
                       }));
    m_server->addRoute(post, velkcore::getPreferencesTag,
                       NoneHandler([this, actions] { return getPreferences(actions); }));
    m_server->addRoute(post, velkcore::getServiceLogsPartTag, JsonHandler([this](const QJsonObject& request) {
                           return getFilePart(velkcore::getServiceLogsTag, request);
                       }));
    m_server->addRoute(post, velkcore::getDeviceInfoPartTag, JsonHandler([this](const QJsonObject& request) {
                           return getFilePart(velkcore::getDeviceInfoTag, request);
                       }));
    m_server->addRoute(post, velkcore::cancelImageLoadingTag,
                       NoneHandler([this] { return cancelFileUpload(velkcore::loadImageTag); }));
    m_server->addRoute(post, velkcore::cancelServiceLogsLoadingTag,
                       NoneHandler([this] { return cancelFileDownload(velkcore::getServiceLogsTag); }));
    m_server->addRoute(post, velkcore::cancelDeviceInfoLoadingTag,
                       NoneHandler([this] { return cancelFileDownload(velkcore::getDeviceInfoTag); }));
    m_server->addRoute(post, velkcore::getGeneralSettingsTag, NoneHandler([this] { return getGeneralSettings(); }));
    m_server->addRoute(post, velkcore::getControllerNameTag, NoneHandler([this] { return getControllerName(); }));
    m_server->addRoute(post, velkcore::setControllerNameTag,
                       JsonHandler([this](const QJsonObject& request) { return setControllerName(request); }));
}

QJsonObject CommandsHandler::getPreferences(const QList<ActionParameters>& actions) const
{
    // Ordered by name; actions that take the service default are left out.
    std::map<QString, int> timeouts;
    for (const ActionParameters& action : actions) {
        if (action.processTimeout < 0) {
            continue;
        }
        timeouts[action.name] = action.processTimeout;
        if (action.name == QLatin1String(velkcore::controllerUpgradeTag)) {
            timeouts[QLatin1String(velkcore::setDeveloperModeTag)] = action.processTimeout;
        }
    }
    return json::JsonObjectBuilder()
        .add(velkcore::defaultProcessTimeoutTag, m_defaultProcessTimeout)
        .add(velkcore::specificProcessTimeoutsTag, timeouts)
        .add(velkcore::developerModeTag, releaseType());
}

QJsonObject CommandsHandler::getGeneralSettings() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return json::JsonObjectBuilder().add(velkcore::generalSettingsTag, velkcore::toJsonObject(m_generalSettings));
}

QJsonObject CommandsHandler::getControllerName() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return json::JsonObjectBuilder().add(velkcore::controllerNameTag, m_generalSettings.name);
}

QJsonObject CommandsHandler::setControllerName(const QJsonObject& request)
{
    // Signalled in the order applied, so that the last name saved is the name in force.
    const std::lock_guard<std::mutex> renaming(m_renameMutex);
    QString name;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        name = json::fromObjectWithDefault(request, velkcore::controllerNameTag, m_generalSettings.name);
        m_generalSettings.name = name;
    }
    Q_EMIT controllerNameChanged(name);
    return velkcore::successReply();
}

QJsonObject CommandsHandler::setDeveloperMode(const ActionParameters& action, const QJsonObject& request)
{
    try {
        const QString mode = json::fromObject<QString>(request, velkcore::modeNameTag);
        checkModeName(mode);
        // One switch at a time, signalled in order: a failing switch restores the type that the
        // one before it left, so the type in force is always the last one signalled.
        const std::lock_guard<std::mutex> switching(m_switchMutex);
        const QString previous = releaseType();
        if (mode == previous) {
            return velkcore::successReply();
        }
        // The command must see the new type in RELEASE_TAG; the state lock is not held while it runs.
        setReleaseType(mode);
        const QJsonObject reply = handleCommand(action, request);
        if (commandSucceeded(reply)) {
            LOG_INFO << "Release type changed: " << mode;
            Q_EMIT releaseTypeChanged(mode);
        } else {
            // The stored general settings keep the earlier type: so does the service.
            setReleaseType(previous);
        }
        return reply;
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to set release type: "), error);
    }
}

QString CommandsHandler::releaseType() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_releaseType;
}

void CommandsHandler::setReleaseType(const QString& releaseType)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_releaseType = releaseType;
}

QList<CommandsHandler::ActionParameters> CommandsHandler::loadActions(const QString& path)
{
    return json::fromValue<QList<ActionParameters>>(json::fromFile(path).value(actionsTag));
}

void CommandsHandler::setBreakFlag(bool value)
{
    if (value) {
        ++m_breakGeneration;
    }
}

QJsonObject CommandsHandler::handleCommand(const ActionParameters& action, const QJsonObject& request)
{
    try {
        return runProcess(substituteParams(action.command, request), action.processTimeout);
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to handle '") + action.name + QLatin1String("' command: "),
                                      error);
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
    // A cancel counts for this command from here on, even one that comes before the shell runs.
    const std::uint64_t generation = m_breakGeneration;
    const auto cancelled = [this, generation] { return m_breakGeneration != generation || m_stopping; };

    ShellProcess process;
    if (!process.start(command, commandEnvironment())) {
        LOG_ERROR << "Unable to start the command: " << process.errorString();
    }

    QElapsedTimer clock;
    clock.start();
    const auto limitPassed = [&clock, limit] { return limit != 0 && clock.elapsed() >= limit; };
    // Each wait also drains the pipes, so a talkative command never blocks on a full pipe.
    for (;;) {
        if (process.waitForFinished(pollInterval) || limitPassed() || cancelled()) {
            break;
        }
    }

    if (cancelled()) {
        return terminate(process, QStringLiteral("Process terminated by user"));
    }
    if (limitPassed()) {
        return terminate(process, QStringLiteral("Process terminated by timeout (%1 ms)").arg(limit));
    }

    return json::JsonObjectBuilder()
        .add(velkcore::exitStatusTag, process.exitStatus())
        .add(velkcore::exitCodeTag, process.exitCode())
        .add(velkcore::errorTypeTag, process.error())
        .add(velkcore::errorOutputTag, process.readAllStandardError())
        .add(velkcore::processOutputTag, process.readAllStandardOutput());
}

/// SIGTERM to the command's whole process group, then, after the wait, SIGKILL to whatever of
/// it is left: the shell's children must not outlive the reply.
QJsonObject CommandsHandler::terminate(ShellProcess& process, const QString& message)
{
    process.terminate(terminateWait);
    return velkcore::failureReply(message);
}

// Runs on an HTTP worker thread; a complete upload blocks it for the command.
QJsonObject CommandsHandler::loadFile(const ActionParameters& action, const QJsonObject& param)
{
    try {
        velkcore::FilePartsProcessor& processor = *m_filePartsProcessors.at(action.name);
        const std::lock_guard<std::mutex> requestLock(processor.requestMutex());
        QJsonObject commandParam;
        const int bytesWritten = base64DecodedSize(param.value(velkcore::fileContentTag).toString());
        {
            const std::lock_guard<std::mutex> lock(processor.mutex());
            QString errorStr;
            if (!processFilePart(action.name, param, errorStr)) {
                return velkcore::failureReply(errorStr);
            }
            if (!processor.fileReceived()) {
                return json::JsonObjectBuilder()
                    .add(velkcore::exitStatusTag, QProcess::NormalExit)
                    .add(velkcore::bytesWrittenTag, bytesWritten);
            }
            if (json::fromObject<QByteArray>(param, velkcore::checksumTag) != processor.fileChecksum(&m_stopping)) {
                processor.clear(true);
                return velkcore::failureReply(QStringLiteral("Incorrect file checksum"));
            }
            commandParam = param;
            commandParam.insert(velkcore::fileNameTag, processor.fileName());
            processor.setCommandRunning(true);
        }
        // Without the processor's lock, so that a cancel answers at once: it leaves the file alone
        // while the command runs, and so does the idle check.
        QJsonObject reply = handleCommand(action, commandParam);
        {
            const std::lock_guard<std::mutex> lock(processor.mutex());
            // Before the removal, which may throw: a cancel must then be able to try it again.
            processor.setCommandRunning(false);
            processor.clear(true);
        }
        reply.insert(velkcore::bytesWrittenTag, bytesWritten);
        return reply;
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to load file: "), error);
    }
}

bool CommandsHandler::processFilePart(const QString& action, const QJsonObject& param, QString& errorStr)
{
    velkcore::FilePartsProcessor& processor = *m_filePartsProcessors.at(action);
    const QString name = json::fromObject<QString>(param, velkcore::fileNameTag);
    const QString invalidNameReason = invalidFileNameReason(name);
    if (!invalidNameReason.isEmpty()) {
        errorStr = QStringLiteral("Invalid file name '%1': %2").arg(name, invalidNameReason);
        return false;
    }
    const QString path = strings::fromUtf8(appkit::tmpPath() + "/" + strings::toUtf8(name));
    if (processor.fileName() != path && !startUpload(processor, path, param, errorStr)) {
        return false;
    }
    const auto part = json::fromObject<std::uint64_t>(param, velkcore::filePartTag);
    const auto offset = json::fromObject<std::uint64_t>(param, velkcore::offsetTag);
    const QByteArray content = json::fromObject<QByteArray>(param, velkcore::fileContentTag);
    return partFits(processor, offset, content, errorStr) && processor.processFilePart(content, part, offset, errorStr);
}

// Runs on an HTTP worker thread; waits while a request of the upload writes a part or checks the
// digest, never while its command runs.
QJsonObject CommandsHandler::cancelFileUpload(const QString& action)
{
    velkcore::FilePartsProcessor& processor = *m_filePartsProcessors.at(action);
    const std::lock_guard<std::mutex> lock(processor.mutex());
    const QString fileName = processor.fileName();
    // A running command's request deletes the file when the command ends.
    if (!processor.commandRunning()) {
        processor.clear(true);
    }
    return json::JsonObjectBuilder().add(velkcore::fileNameTag, fileName);
}

// Runs on the main thread: it only tries each lock, so the event loop never waits for a request.
void CommandsHandler::removeIdleUploads()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& [action, processor] : m_filePartsProcessors) {
        const std::unique_lock<std::mutex> lock(processor->mutex(), std::try_to_lock);
        if (!lock.owns_lock() || processor->commandRunning()) {
            continue;
        }
        const QDateTime lastUpdated = processor->lastUpdated();
        if (!lastUpdated.isValid() || lastUpdated.msecsTo(now) <= m_fileReceiveTimeout) {
            continue;
        }
        const QString fileName = processor->fileName();
        try {
            processor->clear(true);
        } catch (const std::exception& error) {
            // The upload stays as it is, so the next tick tries the removal again.
            LOG_WARNING << "Unable to remove the idle upload of '" << action << "': " << error.what();
            continue;
        }
        LOG_DEBUG << "File " << fileName << " was not fully received and has been removed by timeout ("
                  << m_fileReceiveTimeout << " ms)";
    }
}

// Runs on an HTTP worker thread and blocks it until the command is over.
QJsonObject CommandsHandler::processGetFileRequest(const ActionParameters& action, const QJsonObject& param)
{
    try {
        FileUploadProcessor& processor = *m_fileUploadProcessors.at(action.name);
        QJsonObject reply = handleCommand(action, param);
        const QString fileName = servedFileName(reply);
        const std::lock_guard<std::mutex> lock(processor.mutex());
        QString errorStr;
        if (!processor.open(fileName, errorStr)) {
            return velkcore::failureReply(errorStr);
        }
        reply.insert(velkcore::fileSizeTag, json::toValue(processor.fileSize()));
        return reply;
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to process '") + action.name + QLatin1String("' command: "),
                                      error);
    }
}

// Runs on an HTTP worker thread.
QJsonObject CommandsHandler::getFilePart(const QString& action, const QJsonObject& param)
{
    try {
        const auto offset = json::fromObject<std::uint64_t>(param, velkcore::offsetTag);
        const auto length = json::fromObject<std::uint64_t>(param, velkcore::lengthTag);
        FileUploadProcessor& processor = *m_fileUploadProcessors.at(action);
        QString errorStr;
        QByteArray content;
        QByteArray checksum;
        {
            const std::lock_guard<std::mutex> lock(processor.mutex());
            content = processor.getPart(offset, length, errorStr);
            checksum = processor.checksum();
        }
        if (!errorStr.isEmpty()) {
            return velkcore::failureReply(errorStr);
        }
        return json::JsonObjectBuilder()
            .add(velkcore::exitStatusTag, QProcess::NormalExit)
            .add(velkcore::exitCodeTag, 0)
            .add(velkcore::fileContentTag, content)
            .add(velkcore::checksumTag, checksum);
    } catch (const std::exception& error) {
        return velkcore::failureReply(
            QLatin1String("Unable to get file part for '") + action + QLatin1String("' request: "), error);
    }
}

// Runs on an HTTP worker thread.
QJsonObject CommandsHandler::cancelFileDownload(const QString& action)
{
    FileUploadProcessor& processor = *m_fileUploadProcessors.at(action);
    const std::lock_guard<std::mutex> lock(processor.mutex());
    const QString fileName = processor.fileName();
    processor.close();
    return json::JsonObjectBuilder().add(velkcore::fileNameTag, fileName);
}

} // namespace velkcontroller
