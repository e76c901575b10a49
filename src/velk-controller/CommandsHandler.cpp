// CommandsHandler: its routes, the settings getters and setters, and the release-type switch.

#include "velk-controller/CommandsHandler.h"

#include "core/CommandReply.h"
#include "core/ControllerCommands.h"
#include "core/ControllerResponseTags.h"
#include "Defs.h"
#include "exception/ErrorInfo.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/HttpServer.h"
#include "json/JsonComposer.h"
#include "json/JsonIo.h"
#include "log/Log2.h"
#include "velk-controller/IdentityText.h"

#include <algorithm>

namespace {

constexpr const char* nameTag = "name";
constexpr const char* commandTag = "command";
constexpr const char* processTimeoutTag = "process_timeout";
constexpr const char* actionsTag = "actions";

constexpr int tempFilesClearTimerInterval = 15000;

/// Throws exception::json::UnexpectedValue, naming the request key, for a text that cannot be an
/// identity text (a release type, a controller name).
void checkIdentityText(const QString& text, const char* key)
{
    if (!velkcontroller::isIdentityText(text)) {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue() << exception::json::Key(
                                  key) << exception::ExceptionInfo(velkcontroller::identityTextRule));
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
        // The kit's reader cuts 2.9 to 2: a limit other than the one written would go unnoticed.
        const QJsonValue timeout = object.value(QLatin1String(processTimeoutTag));
        if (timeout.isDouble() && timeout.toDouble() != action.processTimeout) {
            BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue() << exception::json::Key(
                                      processTimeoutTag) << exception::ExceptionInfo("a whole number of milliseconds"));
        }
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
    // A command without a time limit, or a digest of a large file, would otherwise keep its
    // worker, and so the server's stop, waiting for ever or for minutes.
    m_stopping = true;
    for (const auto& [action, processor] : m_filePartsProcessors) {
        processor->interruption().stop();
    }
    for (const auto& [action, processor] : m_fileUploadProcessors) {
        processor->interruption().stop();
    }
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
        m_server->addRoute(
            http::HttpMethod::POST, velkcore::setDeveloperModeTag,
            Handler([this, action](const QJsonObject& request) { return setDeveloperMode(action, request); }));
    }
}

void CommandsHandler::registerFixedRoutes(const QList<ActionParameters>& actions)
{
    using JsonHandler = http::HttpServer::JsonToJsonHandler;
    using NoneHandler = http::HttpServer::NoneToJsonHandler;
    using JsonTextHandler = http::HttpServer::JsonToJsonTextHandler;
    const auto post = http::HttpMethod::POST;
    // Built once: a copy of it costs a reference count, not two string conversions and inserts.
    const QJsonObject info = json::JsonObjectBuilder()
                                 .add(velkcore::versionTag, QStringLiteral(VERSION))
                                 .add(velkcore::revisionTag, QStringLiteral(REVISION));
    m_server->addRoute(post, velkcore::infoTag, NoneHandler([info] { return info; }));
    m_server->addRoute(post, velkcore::getPreferencesTag,
                       NoneHandler([this, actions] { return getPreferences(actions); }));
    m_server->addRoute(post, velkcore::getServiceLogsPartTag, JsonTextHandler([this](const QJsonObject& request) {
                           return getFilePart(velkcore::getServiceLogsTag, request);
                       }));
    m_server->addRoute(post, velkcore::getDeviceInfoPartTag, JsonTextHandler([this](const QJsonObject& request) {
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
    // Only renames write the name, so it cannot change between the read and the write below.
    const std::lock_guard<std::mutex> renaming(m_renameMutex);
    QString name;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // A name that is not a string throws out of the handler: the server answers 400.
        name = json::fromObjectWithDefault(request, velkcore::controllerNameTag, m_generalSettings.name);
    }
    try {
        checkIdentityText(name, velkcore::controllerNameTag);
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to set controller name: "), error);
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_generalSettings.name = name;
    }
    Q_EMIT controllerNameChanged(name);
    return velkcore::successReply();
}

QJsonObject CommandsHandler::setDeveloperMode(const ActionParameters& action, const QJsonObject& request)
{
    try {
        const QString mode = json::fromObject<QString>(request, velkcore::modeNameTag);
        checkIdentityText(mode, velkcore::modeNameTag);
        // One switch at a time, signalled in order: a failing switch restores the type that the
        // one before it left, so the type in force is always the last one signalled.
        const std::lock_guard<std::mutex> switching(m_switchMutex);
        const QString previous = releaseType();
        if (mode == previous) {
            return velkcore::successReply();
        }
        // The command must see the new type in RELEASE_TAG; the state lock is not held while it runs.
        setReleaseType(mode);
        QJsonObject reply;
        try {
            reply = handleCommand(action, request);
        } catch (const exception::http::Exception&) {
            // The command could not start: nothing switched, the client may try again.
            setReleaseType(previous);
            throw;
        }
        if (commandSucceeded(reply)) {
            LOG_INFO << "Release type changed: " << mode;
            Q_EMIT releaseTypeChanged(mode);
        } else {
            // The stored general settings keep the earlier type: so does the service.
            setReleaseType(previous);
        }
        return reply;
    } catch (const exception::http::Exception&) {
        throw;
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

} // namespace velkcontroller
