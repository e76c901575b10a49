#include "Defs.h"
#include "core/FileUtility.h"
#include "core/PreferencesHolder.h"
#include "core/controller/ControllerGeneralSettings.h"
#include "crashdump/CrashHandler.h"
#include "exception/IoError.h"
#include "httpconnector/HttpServer.h"
#include "json/JsonIo.h"
#include "log/Log2.h"
#include "log/SignalHandler.h"
#include "qt/Strings.h"
#include "velk-controller/Allocator.h"
#include "velk-controller/CommandSlots.h"
#include "velk-controller/CommandsHandler.h"
#include "velk-controller/CommandsHandlerBreaker.h"
#include "velk-controller/Paths.h"
#include "velk-controller/Preferences.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>

#include <boost/program_options.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

using ConfigSettingsHolder = watcher::PreferencesHolder<velkcontroller::Preferences>;
using GeneralSettingsHolder = watcher::PreferencesHolder<velkcore::ControllerGeneralSettings>;

constexpr const char* organizationName = "Velk Systems";
constexpr const char* applicationName = "velk-controller";
constexpr const char* productName = "VELK Controller";
constexpr const char* productDescription = "VELK is software package that is designed\n"
                                           "to control QARN radar and video registration complexes.\n"
                                           "This package provides a service that allows you\n"
                                           "to manage controller device via HTTP REST interface.\n";
constexpr const char* copyrightYear = "2026";
constexpr const char* licenceNotice = "This program is provided under the terms of its licence agreement.\n";

constexpr const char* logSettingsFile = "velk-controller.log.ini";
constexpr const char* preferencesFile = "velk-controller.json";
constexpr const char* generalSettingsFile = "velk-controller_general.json";
constexpr const char* actionsFile = "velk-controller-actions.json";

std::string versionText()
{
    return std::string("Version: ") + VERSION + "-" + REVISION;
}

/// The exit code when the command line ends the run (help, version, a bad option); empty to go on.
std::optional<int> parseCommandLine(int argc, char* argv[])
{
    po::options_description options("Allowed options");
    options.add_options()("help", "display help message")("version", "print version");
    po::variables_map variables;
    try {
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
        const std::vector<std::string> unknown = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!unknown.empty()) {
            std::cout << "Unknown option: " << unknown.front() << "\n\n" << options << std::endl;
            return 1;
        }
        po::store(parsed, variables);
        po::notify(variables);
    } catch (const po::error& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    if (variables.count("help")) {
        std::cout << options << std::endl;
        return 0;
    }
    if (variables.count("version")) {
        const std::string notice =
            std::string("Copyright (c) ") + copyrightYear + " " + organizationName + ".\n" + licenceNotice;
        std::cout << productDescription << std::endl
                  << notice << std::endl
                  << productName << std::endl
                  << versionText() << std::endl;
        return 0;
    }
    return std::nullopt;
}

/// "Device_" and the last octet of the host's first IPv4 address other than 127.0.0.1; 0 without one.
QString getDefaultControllerName()
{
    quint32 lastOctet = 0;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address != QHostAddress(QHostAddress::LocalHost)) {
            lastOctet = address.toIPv4Address() & 0xffu;
            break;
        }
    }
    return QStringLiteral("Device_%1").arg(lastOctet);
}

/// Completes a missing identifier, name or release type, saving after each.
void configureGeneralSettings(GeneralSettingsHolder& general, const ConfigSettingsHolder& preferences)
{
    velkcore::ControllerGeneralSettings& settings = general.get();
    if (!settings.id.isEmpty()) {
        LOG_INFO << "Controller id: " << settings.id;
    } else {
        settings.id = velkcore::generateDeviceId();
        general.save();
        LOG_INFO << "Controller new id: " << settings.id;
    }
    if (!settings.name.isEmpty()) {
        LOG_INFO << "Controller name: " << settings.name;
    } else {
        settings.name = getDefaultControllerName();
        general.save();
        LOG_INFO << "Controller new name: " << settings.name;
    }
    if (!settings.releaseType.isEmpty()) {
        LOG_INFO << "Release type: " << settings.releaseType;
    } else {
        settings.releaseType = preferences.get().releaseType;
        general.save();
        LOG_INFO << "Release default type: " << settings.releaseType;
    }
}

/// Whether the temporary directory had to be narrowed to its owner.
bool createDirectories()
{
    // Uploads are assembled there under names that requests choose: no other user may reach it.
    const bool narrowed = velkcore::makePrivateDirectory(strings::fromUtf8(appkit::tmpPath()));
    std::filesystem::create_directories(appkit::dumpsPath());
    return narrowed;
}

/// Whether the directories exist; tmpNarrowed tells whether the temporary one had to be narrowed.
bool prepareDirectories(bool& tmpNarrowed)
{
    try {
        tmpNarrowed = createDirectories();
        return true;
    } catch (const std::exception& error) {
        std::cerr << "An error occurred while creating directories: " << error.what() << std::endl;
        return false;
    }
}

/// The process-wide logger, configured from its settings file; empty when it cannot be.
std::unique_ptr<appkit::logger::Log2> startLog()
{
    const std::string logIni = appkit::configFile(logSettingsFile);
    try {
        return std::make_unique<appkit::logger::Log2>(logIni);
    } catch (const std::exception& error) {
        std::cerr << "An error occurred while configuring the log. " << error.what() << ". Log ini file: " << logIni
                  << std::endl;
        return nullptr;
    }
}

/// The first lines of the log, then the uploads that a kill cut short: no processor knows of them any more.
void announceStart(bool tmpNarrowed)
{
    LOG_INFO << productName;
    LOG_INFO << versionText();
    if (tmpNarrowed) {
        LOG_WARNING << "The temporary directory " << appkit::tmpPath()
                    << " was open to other users: narrowed to its owner";
    }
    velkcore::removeRegularFiles(strings::fromUtf8(appkit::tmpPath()));
}

/// Logs each value of the preferences file that the holder will replace by its default; false,
/// logged at Fatal, when the file must be refused. A file the holder ignores as a whole (absent,
/// unreadable, a member of the wrong type) is left to the holder, which says why.
bool reviewPreferencesFile(const QString& path)
{
    velkcontroller::PreferencesReview review;
    try {
        review = velkcontroller::reviewPreferences(json::fromFile(path));
    } catch (const std::exception&) {
        return true;
    }
    if (review.refusal) {
        LOG_FATAL << "Refused the preferences file " << path << ": " << *review.refusal;
        return false;
    }
    for (const QString& replaced : review.replaced) {
        LOG_WARNING << "Preferences: " << replaced;
    }
    return true;
}

/// The soft descriptor limit up to the hard one: each connection holds a descriptor, and the
/// servers size their connection caps from the limit when they start listening.
void raiseDescriptorLimit()
{
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == descriptors.rlim_max) {
        return;
    }
    const rlim_t soft = descriptors.rlim_cur;
    descriptors.rlim_cur = descriptors.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
        LOG_WARNING << "Can't raise the descriptor limit from " << soft << ": " << exception::systemError(errno);
    }
}

/// Once, what the descriptor limit in force leaves: the servers and the command service size
/// themselves from it.
void announceDescriptorShares()
{
    if (const std::optional<std::uint64_t> limit = http::HttpServer::softDescriptorLimit()) {
        LOG_INFO << "Descriptor limit " << *limit << ": up to " << http::HttpServer::connectionCap(*limit)
                 << " connections per port, " << velkcontroller::CommandSlots::fromDescriptorLimit(*limit)
                 << " commands at once";
    }
}

std::unique_ptr<http::HttpServer> createServer(const QString& host, int port, QCoreApplication& application)
{
    auto server = std::make_unique<http::HttpServer>(http::ConnectionSettings{host, port}, nullptr, nullptr);
    // Emitted on the listener thread: the exit is queued to the main thread.
    QObject::connect(server.get(), &http::HttpServer::listenFailure, &application, &QCoreApplication::exit);
    return server;
}

/// The services of the two ports. Destroyed in reverse order: the cancel service, the command
/// service, then servers never handed over.
struct Services
{
    std::unique_ptr<http::HttpServer> mainServer;
    std::unique_ptr<http::HttpServer> breakServer;
    std::shared_ptr<velkcontroller::CommandsHandler> commandsHandler;
    std::shared_ptr<velkcontroller::CommandsHandlerBreaker> commandsHandlerBreaker;
};

/// Builds the services and starts both listeners; false, logged at Fatal, when one cannot be built.
bool startServices(Services& services, const velkcontroller::Preferences& settings,
                   GeneralSettingsHolder& generalSettings, QCoreApplication& application)
{
    try {
        services.mainServer = createServer(settings.host, settings.mainPort, application);
        services.breakServer = createServer(settings.host, settings.breakPort, application);
        http::HttpServer& mainListener = *services.mainServer;
        http::HttpServer& breakListener = *services.breakServer;

        const auto actions =
            velkcontroller::CommandsHandler::loadActions(strings::fromUtf8(appkit::configFile(actionsFile)));
        services.commandsHandler = std::make_shared<velkcontroller::CommandsHandler>(
            std::move(services.mainServer), generalSettings.get(), actions, settings);
        velkcontroller::CommandsHandler* commandsHandler = services.commandsHandler.get();
        // Direct: the worker thread that answers a change applies it to the holder (under the
        // holder's lock) before its reply, in the order of the changes; the save runs later on the
        // main thread, and changes that arrive while it is pending share it. A change answered
        // while the service stops is therefore in the record when the exit save writes it: the
        // servers join their workers before the holder's destructor saves.
        QObject::connect(
            commandsHandler, &velkcontroller::CommandsHandler::releaseTypeChanged, commandsHandler,
            [&generalSettings](const QString& releaseType) {
                generalSettings.update([&releaseType](velkcore::ControllerGeneralSettings& general) {
                    general.releaseType = releaseType;
                });
            },
            Qt::DirectConnection);
        QObject::connect(
            commandsHandler, &velkcontroller::CommandsHandler::controllerNameChanged, commandsHandler,
            [&generalSettings](const QString& name) {
                generalSettings.update([&name](velkcore::ControllerGeneralSettings& general) { general.name = name; });
            },
            Qt::DirectConnection);
        services.commandsHandlerBreaker = std::make_shared<velkcontroller::CommandsHandlerBreaker>(
            std::move(services.breakServer), services.commandsHandler);

        mainListener.listen();
        breakListener.listen();
        return true;
    } catch (const std::exception& error) {
        LOG_FATAL << "Failed to initialize application: " << error.what();
        return false;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Before any other thread exists, so that every thread inherits the mask: a stop signal sent
    // during start-up waits for the handler, installed just before the event loop, instead of
    // killing the process before the settings are saved.
    appkit::blockStopSignals();
    if (const std::optional<int> exitCode = parseCommandLine(argc, argv)) {
        return *exitCode;
    }

    // Before any other thread exists.
    velkcontroller::tuneAllocatorForLargeMessages();
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(organizationName);
    QCoreApplication::setApplicationName(applicationName);

    bool tmpNarrowed = false;
    if (!prepareDirectories(tmpNarrowed)) {
        return 1;
    }
    crashdump::CrashHandler::instance()->init(appkit::dumpsPath());
    const std::unique_ptr<appkit::logger::Log2> log = startLog();
    if (!log) {
        return 1;
    }
    announceStart(tmpNarrowed);

    const QString preferencesPath = strings::fromUtf8(appkit::configFile(preferencesFile));
    // Refused before its holder exists: the operator's file stays as it was written.
    if (!reviewPreferencesFile(preferencesPath)) {
        return 1;
    }
    ConfigSettingsHolder preferences(preferencesPath);
    GeneralSettingsHolder generalSettings(strings::fromUtf8(appkit::cacheFile(generalSettingsFile)));
    configureGeneralSettings(generalSettings, preferences);

    raiseDescriptorLimit();
    announceDescriptorShares();
    // Declared after the holders: at exit the servers stop and join their workers, so no change
    // can reach a holder any more, before the holders' destructors save.
    Services services;
    if (!startServices(services, preferences.get(), generalSettings, application)) {
        return 1;
    }

    // A stop signal that came during start-up is taken here and ends the loop as soon as it runs.
    appkit::installSignalHandler(&application);
    velkcontroller::returnFreedMemoryPeriodically(&application);
    return application.exec();
}
