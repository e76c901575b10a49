#include "Defs.h"
#include "core/FileUtility.h"
#include "core/PreferencesHolder.h"
#include "core/controller/ControllerGeneralSettings.h"
#include "crashdump/CrashHandler.h"
#include "httpconnector/HttpServer.h"
#include "log/Log2.h"
#include "log/SignalHandler.h"
#include "qt/Strings.h"
#include "velk-controller/Allocator.h"
#include "velk-controller/CommandsHandler.h"
#include "velk-controller/CommandsHandlerBreaker.h"
#include "velk-controller/Paths.h"
#include "velk-controller/Preferences.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>

#include <boost/program_options.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

using ConfigSettingsHolder = watcher::PreferencesHolder<velkcontroller::Preferences>;
using GeneralSettingsHolder = watcher::PreferencesHolder<velkcore::ControllerGeneralSettings>;

constexpr const char* organizationName = "Velk Systems";
constexpr const char* applicationName = "velk-controller";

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

std::unique_ptr<http::HttpServer> createServer(const QString& host, int port, QCoreApplication& application)
{
    auto server = std::make_unique<http::HttpServer>(http::ConnectionSettings{host, port}, nullptr, nullptr);
    // Emitted on the listener thread: the exit is queued to the main thread.
    QObject::connect(server.get(), &http::HttpServer::listenFailure, &application, &QCoreApplication::exit);
    return server;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string appName = "VELK Controller";
    const std::string descriptionString = "VELK is software package that is designed\n"
                                          "to control QARN radar and video registration complexes.\n"
                                          "This package provides a service that allows you\n"
                                          "to manage controller device via HTTP REST interface.\n";
    const std::string noticeString = std::string("Copyright (c) 2026 ") + organizationName + ".\n"
        + "This program is provided under the terms of its licence agreement.\n";
    const std::string versionString = std::string("Version: ") + VERSION + "-" + REVISION;

    po::options_description options("Allowed options");
    options.add_options()("help", "display help message")("version", "print version");
    po::variables_map variables;
    try {
        const po::parsed_options parsed
            = po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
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
        std::cout << descriptionString << std::endl
                  << noticeString << std::endl
                  << appName << std::endl
                  << versionString << std::endl;
        return 0;
    }

    // Before any other thread exists.
    velkcontroller::tuneAllocatorForLargeMessages();
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(organizationName);
    QCoreApplication::setApplicationName(applicationName);

    bool tmpNarrowed = false;
    try {
        tmpNarrowed = createDirectories();
    } catch (const std::exception& error) {
        std::cerr << "An error occurred while creating directories: " << error.what() << std::endl;
        return 1;
    }

    crashdump::CrashHandler::instance()->init(appkit::dumpsPath());

    const std::string logIni = appkit::configFile("velk-controller.log.ini");
    std::unique_ptr<appkit::logger::Log2> log;
    try {
        log = std::make_unique<appkit::logger::Log2>(logIni);
    } catch (const std::exception& error) {
        std::cerr << "An error occurred while configuring the log. " << error.what() << ". Log ini file: " << logIni
                  << std::endl;
        return 1;
    }
    LOG_INFO << appName;
    LOG_INFO << versionString;
    if (tmpNarrowed) {
        LOG_WARNING << "The temporary directory " << appkit::tmpPath()
                    << " was open to other users: narrowed to its owner";
    }
    // Uploads that a kill cut short: no processor knows of them any more.
    velkcore::removeRegularFiles(strings::fromUtf8(appkit::tmpPath()));

    ConfigSettingsHolder preferences(strings::fromUtf8(appkit::configFile("velk-controller.json")));
    GeneralSettingsHolder generalSettings(strings::fromUtf8(appkit::cacheFile("velk-controller_general.json")));
    configureGeneralSettings(generalSettings, preferences);

    // Destroyed in reverse order: the cancel service, the command service, then servers never handed over.
    std::unique_ptr<http::HttpServer> mainServer;
    std::unique_ptr<http::HttpServer> breakServer;
    std::shared_ptr<velkcontroller::CommandsHandler> commandsHandler;
    std::shared_ptr<velkcontroller::CommandsHandlerBreaker> commandsHandlerBreaker;
    try {
        const velkcontroller::Preferences& settings = preferences.get();
        mainServer = createServer(settings.host, settings.mainPort, application);
        breakServer = createServer(settings.host, settings.breakPort, application);
        http::HttpServer& mainListener = *mainServer;
        http::HttpServer& breakListener = *breakServer;

        const auto actions = velkcontroller::CommandsHandler::loadActions(
            strings::fromUtf8(appkit::configFile("velk-controller-actions.json")));
        commandsHandler = std::make_shared<velkcontroller::CommandsHandler>(
            std::move(mainServer), generalSettings.get(), actions, settings);
        // Queued to the main thread, in the order of the changes: the holder is only touched there.
        // Changes that arrive while a save is pending share it, so they never queue up unsaved.
        QObject::connect(commandsHandler.get(), &velkcontroller::CommandsHandler::releaseTypeChanged,
                         commandsHandler.get(), [&generalSettings](const QString& releaseType) {
                             generalSettings.get().releaseType = releaseType;
                             generalSettings.scheduleSave();
                         });
        QObject::connect(commandsHandler.get(), &velkcontroller::CommandsHandler::controllerNameChanged,
                         commandsHandler.get(), [&generalSettings](const QString& name) {
                             generalSettings.get().name = name;
                             generalSettings.scheduleSave();
                         });
        commandsHandlerBreaker
            = std::make_shared<velkcontroller::CommandsHandlerBreaker>(std::move(breakServer), commandsHandler);

        mainListener.listen();
        breakListener.listen();
    } catch (const std::exception& error) {
        LOG_FATAL << "Failed to initialize application: " << error.what();
        return 1;
    }

    appkit::installSignalHandler(&application);
    return application.exec();
}
