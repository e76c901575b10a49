/*
 * Tests how CommandsHandler registers its HTTP routes and what each one answers, using a real
 * loopback server. Each configured action becomes a POST route under /api/v1/, registered before
 * the fixed routes. controller_update also brings a set_developer_mode route, and any repeated
 * path makes construction throw DuplicateEntity. ServedCommands owns a handler bound to a
 * listening server on a free port and posts compact JSON to it. Further tests cover controller
 * name and release type changes with their signals, the limits on identity text, cancelling
 * through the breaker's own server, and destruction ending running commands.
 */
#include "LogCapture.h"
#include "Defs.h"
#include "LoopbackServer.h"
#include "TestHelpers.h"
#include "exception/DuplicateEntity.h"
#include "velk-controller/CommandsHandler.h"
#include "velk-controller/CommandsHandlerBreaker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <future>
#include <set>
#include <string>
#include <vector>

using appkit::logger::SeverityLevel;
using velkcontroller::CommandsHandler;
using Action = CommandsHandler::ActionParameters;
using testsupport::decoded;
using testsupport::waitFor;

namespace {

// Port 0 is used where the server never listens and only its route table is read.
std::unique_ptr<http::HttpServer> serverOn(int port)
{
    return std::make_unique<http::HttpServer>(http::ConnectionSettings{"127.0.0.1", port}, nullptr, nullptr);
}

std::set<QString> pathsOf(const http::HttpServer& server)
{
    std::set<QString> paths;
    // Every registered route is a POST with no permissions; only the path set is returned.
    for (const http::HttpRoute& route : server.routes()) {
        EXPECT_EQ(route.method, http::HttpMethod::POST);
        EXPECT_TRUE(route.permissions.empty());
        paths.insert(route.path);
    }
    return paths;
}

/// In the order in which the command service registers them, after the actions' routes.
const std::vector<QString> fixedRoutes{"info",
                                       "get_preferences",
                                       "get_service_logs_part",
                                       "get_device_info_part",
                                       "cancel_image_loading",
                                       "cancel_service_logs_loading",
                                       "cancel_device_info_loading",
                                       "get_general_settings",
                                       "get_controller_name",
                                       "set_controller_name"};

/// The route names in the order in which the server registered them, from its Debug records.
std::vector<QString> registrationOrder(const testsupport::LogCapture& capture)
{
    // The server logs one Debug record per route with this prefix, so the order of records is the
    // order of registration.
    const std::string prefix = "Registered route POST /api/v1/";
    std::vector<QString> names;
    for (const testsupport::LogRecord& record : capture.find(SeverityLevel::Debug, prefix)) {
        names.push_back(QString::fromStdString(record.message.substr(prefix.size())));
    }
    return names;
}

/// The reply's member as bytes: Base64 members decoded, objects as compact JSON, numbers in digits.
QByteArray memberText(const QJsonObject& reply, const QString& key)
{
    const QJsonValue value = reply.value(key);
    // Output members and file_content are Base64 and are decoded to their bytes.
    if (key.endsWith("_output") || key == "file_content") {
        return decoded(value);
    }
    if (value.isObject()) {
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    }
    // Numbers go through QByteArray::number, so an exit_code of 0 compares as "0".
    return value.isDouble() ? QByteArray::number(value.toDouble()) : value.toString().toUtf8();
}

/// A command service serving on a free loopback port.
class ServedCommands
{
public:
    explicit ServedCommands(const QList<Action>& actions, const QString& releaseType = "stable")
        : m_port(testsupport::freePort())
    {
        // The reference is kept before the server is moved into the handler. listen comes only
        // after the handler has registered its routes, so no request finds a missing route.
        auto server = serverOn(m_port);
        http::HttpServer& listener = *server;
        velkcontroller::Preferences preferences;
        // Reported back as default_process_timeout by get_preferences.
        preferences.processTimeout = 30000;
        m_handler = std::make_shared<CommandsHandler>(
            std::move(server), velkcore::ControllerGeneralSettings{"id-1", "north", releaseType}, actions, preferences);
        listener.listen();
        EXPECT_TRUE(testsupport::waitUntilAccepting(m_port));
    }

    CommandsHandler& handler() { return *m_handler; }
    // Shared so a breaker can hold the same handler.
    std::shared_ptr<CommandsHandler> shared() { return m_handler; }
    void destroy() { m_handler.reset(); }

    /// POST with a JSON body; the status and the parsed reply.
    std::pair<int, QJsonObject> post(const std::string& route, const QJsonObject& body = {}) const
    {
        return postTo(m_port, route, body);
    }

    static std::pair<int, QJsonObject> postTo(int port, const std::string& route, const QJsonObject& body = {})
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(60));
        const auto result =
            client.Post(("/api/v1/" + route).c_str(), QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                        "application/json");
        // No reply at all gives status 0 and an empty object.
        if (!result) {
            return {0, {}};
        }
        // A body that is not a JSON object parses to an empty object.
        return {result->status, QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object()};
    }

private:
    int m_port;
    std::shared_ptr<CommandsHandler> m_handler;
};

} // namespace

TEST(CommandsHandlerRoutes, TableOfRoutes)
{
    auto server = serverOn(0);
    const http::HttpServer& routes = *server;
    testsupport::LogCapture capture;
    // "Load_Image" differs in case from load_image, so it is registered as an ordinary action.
    CommandsHandler handler(std::move(server), {},
                            {{"b", "true"}, {"controller_update", "true"}, {"Load_Image", "true"}},
                            velkcontroller::Preferences());
    // The actions in list order, set_developer_mode right after controller_update, then the fixed ones.
    std::vector<QString> expected{"b", "controller_update", "set_developer_mode", "Load_Image"};
    expected.insert(expected.end(), fixedRoutes.begin(), fixedRoutes.end());
    // Checks the order of registration; the next line checks the paths the server actually holds.
    EXPECT_EQ(registrationOrder(capture), expected);
    EXPECT_EQ(pathsOf(routes), std::set<QString>(expected.begin(), expected.end()));

    auto plainServer = serverOn(0);
    const http::HttpServer& plainRoutes = *plainServer;
    testsupport::LogCapture plainCapture;
    // With no actions, only the fixed routes exist, in the same order.
    CommandsHandler plain(std::move(plainServer), {}, {}, velkcontroller::Preferences());
    EXPECT_EQ(registrationOrder(plainCapture), fixedRoutes);
    EXPECT_EQ(pathsOf(plainRoutes), std::set<QString>(fixedRoutes.begin(), fixedRoutes.end()));
}

TEST(CommandsHandlerRoutes, EachRouteReachesItsOwnHandler)
{
    QTemporaryDir dir;
    const QString logs = dir.filePath("logs");
    const QString deviceInfo = dir.filePath("device-info");
    // Each download command writes its file and names it on stderr; controller_update prints the
    // release tag it was given.
    ServedCommands served({{"b", "printf b"},
                           {"Load_Image", "printf Load_Image"}, // names are case-sensitive: a plain command
                           {"load_image", "printf load_image"},
                           {"get_service_logs", "printf logs > " + logs + "; echo " + logs + " >&2"},
                           {"get_device_info", "printf device-info > " + deviceInfo + "; echo " + deviceInfo + " >&2"},
                           {"controller_update", "printf \"update:$RELEASE_TAG\""}});
    struct Case
    {
        const char* route;
        QJsonObject body;
        const char* key;
        QByteArray expected;
        bool prefixOnly = false;
    };
    // In this order: a row may rely on the state that the rows before it left.
    const Case cases[] = {
        {"b", {}, "process_output", "b"},
        {"Load_Image", {}, "process_output", "Load_Image"},
        {"load_image", {}, "error_output", "Unable to load file: ", true},
        {"controller_update", {}, "process_output", "update:stable"},
        {"set_developer_mode", {{"mode_name", "beta"}}, "process_output", "update:beta"},
        {"get_service_logs", {}, "file_size", "4"},
        {"get_device_info", {}, "file_size", "11"},
        {"get_service_logs_part", {{"offset", "0"}, {"length", "4"}}, "file_content", "logs"},
        {"get_device_info_part", {{"offset", "0"}, {"length", "11"}}, "file_content", "device-info"},
        {"cancel_image_loading", {}, "filename", ""},
        {"cancel_service_logs_loading", {}, "filename", logs.toUtf8()},
        {"cancel_device_info_loading", {}, "filename", deviceInfo.toUtf8()},
        {"info", {}, "version", VERSION},
        {"get_preferences", {}, "developer_mode", "beta"},
        {"set_controller_name", {{"controller_name", "south"}}, "exit_status", "NormalExit"},
        {"get_controller_name", {}, "controller_name", "south"},
        {"get_general_settings", {}, "general_settings", R"({"id":"id-1","name":"south","release_type":"stable"})"},
    };
    // Every route answers 200, including load_image, whose empty body fails inside the reply.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        const auto [status, reply] = served.post(c.route, c.body);
        EXPECT_EQ(status, 200);
        const QByteArray text = memberText(reply, c.key);
        if (c.prefixOnly) {
            EXPECT_TRUE(text.startsWith(c.expected)) << text.toStdString();
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
}

TEST(CommandsHandlerRoutes, DuplicatePathsStopConstruction)
{
    // One action repeated, an action named like a fixed route, and set_developer_mode given beside
    // controller_update.
    const QList<Action> duplicates[] = {
        {{"a", "true"}, {"a", "false"}},
        {{"info", "true"}},
        {{"controller_update", "true"}, {"set_developer_mode", "true"}},
    };
    for (const QList<Action>& actions : duplicates) {
        SCOPED_TRACE(actions.last().name.toStdString());
        EXPECT_THROW(CommandsHandler(serverOn(0), {}, actions, velkcontroller::Preferences()),
                     exception::DuplicateEntity);
    }
    // Without its update action the name is an ordinary action.
    EXPECT_NO_THROW(CommandsHandler(serverOn(0), {}, {{"set_developer_mode", "true"}}, velkcontroller::Preferences()));
}

TEST(CommandsHandlerRoutes, FixedRouteReplies)
{
    // -1 leaves an action on the default timeout, so "default" is missing from
    // specific_process_timeouts. 0 is listed, and set_developer_mode takes controller_update's
    // 60000; the list is ordered by name.
    ServedCommands served(
        {{"fast", "true", 0}, {"slow", "true", 5000}, {"default", "true", -1}, {"controller_update", "true", 60000}},
        "beta");
    const auto info = served.post("info");
    EXPECT_EQ(info.first, 200);
    EXPECT_EQ(info.second.value("version"), VERSION);
    // Both values come from the build definitions in Defs.h.
    EXPECT_EQ(info.second.value("revision"), REVISION);

    EXPECT_EQ(served.post("get_preferences").second,
              (QJsonObject{{"default_process_timeout", 30000},
                           {"specific_process_timeouts",
                            QJsonArray{QJsonObject{{"first", "controller_update"}, {"second", 60000}},
                                       QJsonObject{{"first", "fast"}, {"second", 0}},
                                       QJsonObject{{"first", "set_developer_mode"}, {"second", 60000}},
                                       QJsonObject{{"first", "slow"}, {"second", 5000}}}},
                           {"developer_mode", "beta"}}));
    EXPECT_EQ(
        served.post("get_general_settings").second,
        (QJsonObject{{"general_settings", QJsonObject{{"id", "id-1"}, {"name", "north"}, {"release_type", "beta"}}}}));
    EXPECT_EQ(served.post("get_controller_name").second, (QJsonObject{{"controller_name", "north"}}));
    EXPECT_EQ(served.post("cancel_image_loading").second, (QJsonObject{{"filename", ""}}));
}

TEST(CommandsHandlerRoutes, ControllerNameChangesAreSignalled)
{
    ServedCommands served({});
    QSignalSpy changed(&served.handler(), &CommandsHandler::controllerNameChanged);

    const auto renamed = served.post("set_controller_name", {{"controller_name", "south"}});
    EXPECT_EQ(renamed.second, (QJsonObject{{"exit_status", "NormalExit"}, {"exit_code", 0}}));
    // With the name absent, the stored name stays "south" and the signal repeats it.
    EXPECT_EQ(served.post("set_controller_name").first, 200); // absent: the name stays, the signal comes
    // A name of the wrong type is answered 400 and emits no signal.
    EXPECT_EQ(served.post("set_controller_name", {{"controller_name", 5}}).first, 400);

    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.at(0).at(0).toString(), "south");
    EXPECT_EQ(changed.at(1).at(0).toString(), "south");
    EXPECT_EQ(served.post("get_controller_name").second.value("controller_name"), "south");
    EXPECT_EQ(served.post("get_general_settings").second["general_settings"].toObject().value("name"), "south");
}

TEST(CommandsHandlerRoutes, DeveloperModeSwitch)
{
    QTemporaryDir dir;
    const QString seen = dir.filePath("seen");
    ServedCommands served(
        {{"controller_update", "printf %s \"$RELEASE_TAG\" > " + seen + "; [ \"$RELEASE_TAG\" != broken ]", -1}});
    QSignalSpy switched(&served.handler(), &CommandsHandler::releaseTypeChanged);
    testsupport::LogCapture capture;

    // Switching to the type already in use runs nothing and answers a normal exit.
    const auto same = served.post("set_developer_mode", {{"mode_name", "stable"}});
    EXPECT_EQ(same.second, (QJsonObject{{"exit_status", "NormalExit"}, {"exit_code", 0}}));
    EXPECT_FALSE(QFile::exists(seen)); // nothing ran

    const auto beta = served.post("set_developer_mode", {{"mode_name", "beta"}});
    EXPECT_EQ(beta.second.value("exit_code"), 0);
    QFile file(seen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "beta");
    EXPECT_TRUE(capture.contains(SeverityLevel::Info, "Release type changed: beta"));
    ASSERT_EQ(switched.size(), 1);
    EXPECT_EQ(switched.at(0).at(0).toString(), "beta");
    EXPECT_EQ(served.post("get_preferences").second.value("developer_mode"), "beta");
    // The developer mode changes, but the release_type in the general settings stays the
    // configured one.
    EXPECT_EQ(served.post("get_general_settings").second["general_settings"].toObject().value("release_type"),
              "stable");

    // A failed switch keeps the earlier type and signals nothing.
    const auto broken = served.post("set_developer_mode", {{"mode_name", "broken"}});
    // The command's own test fails for "broken", so its exit code 1 comes back and the live type
    // stays "beta".
    EXPECT_EQ(broken.second.value("exit_code"), 1);
    EXPECT_EQ(switched.size(), 1);
    EXPECT_EQ(served.post("get_preferences").second.value("developer_mode"), "beta");

    const auto missing = served.post("set_developer_mode");
    // Without mode_name the switch fails before any command runs.
    EXPECT_EQ(missing.second.value("exit_status"), "CrashExit");
    EXPECT_TRUE(decoded(missing.second.value("error_output")).startsWith("Unable to set release type: "));
}

TEST(CommandsHandlerRoutes, BreakServerCancelsRunningCommands)
{
    QTemporaryDir dir;
    const QString started = dir.filePath("started");
    ServedCommands served({{"wait", "touch " + started + "; sleep 300", 0}});
    const int breakPort = testsupport::freePort();
    auto breakServer = serverOn(breakPort);
    http::HttpServer& breakListener = *breakServer;
    // The breaker serves on its own port, so a cancel still gets through while the command server
    // is busy with "wait".
    velkcontroller::CommandsHandlerBreaker breaker(std::move(breakServer), served.shared());
    EXPECT_EQ(pathsOf(breakListener), std::set<QString>{"cancel_current_operation"});
    breakListener.listen();
    ASSERT_TRUE(testsupport::waitUntilAccepting(breakPort));

    auto waiting = std::async(std::launch::async, [&served] { return served.post("wait"); });
    // Waiting for the marker file makes sure "sleep 300" is running before the cancel.
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));
    const auto cancel = ServedCommands::postTo(breakPort, "cancel_current_operation");
    // The breaker answers 200 with an empty object, and the waiting request ends with the
    // user-termination message.
    EXPECT_EQ(cancel, std::make_pair(200, QJsonObject()));
    EXPECT_EQ(decoded(waiting.get().second.value("error_output")), "Process terminated by user");
}

TEST(CommandsHandlerRoutes, DestructionEndsRunningCommandsFirst)
{
    QTemporaryDir dir;
    const QString started = dir.filePath("started");
    ServedCommands served({{"wait", "touch " + started + "; sleep 300", 0}});
    auto waiting = std::async(std::launch::async, [&served] { return served.post("wait"); });
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));

    served.destroy(); // waits for the handler, which must not wait for "sleep 300"
    // The pending request still gets a reply, ended as if the user had terminated it.
    EXPECT_EQ(decoded(waiting.get().second.value("error_output")), "Process terminated by user");
}

namespace {

/// A release type or a controller name that the service refuses: both reach the log and the
/// settings file.
struct RefusedIdentityText
{
    const char* name;
    // The text sent as a controller name or a mode name.
    QString text;
};

std::vector<RefusedIdentityText> refusedIdentityTexts()
{
    // Refused are empty text, any C0, DEL or C1 control character, and more than 255 bytes of
    // UTF-8: 128 two-byte letters are 256 bytes.
    return {
        {"empty", ""},
        {"NUL", QString::fromLatin1("a\0b", 3)},
        {"line break", "a\nb"},
        {"escape sequence", "\x1b[31mred"},
        {"DEL", "a\x7f"},
        {"C1 control", QString("a") + QChar(0x85)},
        {"256 bytes", QString(256, 'a')},
        {"256 bytes of two-byte letters", QString(128, QChar(0x436))},
        {"200,000 bytes", QString(200000, 'a')},
    };
}

/// The longest text taken: 255 bytes of UTF-8.
QString longestIdentityText()
{
    // 127 two-byte letters and one ASCII letter make 255 bytes, the most accepted.
    return QString(127, QChar(0x436)) + "a";
}

} // namespace

TEST(CommandsHandlerRoutes, InvalidControllerNamesAreRefusedAndChangeNothing)
{
    ServedCommands served({});
    QSignalSpy changed(&served.handler(), &CommandsHandler::controllerNameChanged);
    for (const RefusedIdentityText& c : refusedIdentityTexts()) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        const auto reply = served.post("set_controller_name", {{"controller_name", c.text}});
        // A refusal is a 200 whose reply is a CrashExit, not an HTTP error.
        EXPECT_EQ(reply.first, 200);
        EXPECT_EQ(reply.second.value("exit_status"), "CrashExit");
        EXPECT_TRUE(decoded(reply.second.value("error_output")).startsWith("Unable to set controller name: "));
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "Unable to set controller name: "));
        // The name from construction, "north", survives every refusal.
        EXPECT_EQ(served.post("get_controller_name").second.value("controller_name"), "north");
    }
    EXPECT_EQ(changed.size(), 0);

    // The 255-byte name is taken, stored and signalled exactly once.
    const auto longest = served.post("set_controller_name", {{"controller_name", longestIdentityText()}});
    EXPECT_EQ(longest.second.value("exit_status"), "NormalExit");
    EXPECT_EQ(served.post("get_controller_name").second.value("controller_name"), longestIdentityText());
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), longestIdentityText());
}

TEST(CommandsHandlerRoutes, InvalidModeNamesAreRefusedBeforeAnythingRuns)
{
    QTemporaryDir dir;
    const QString ran = dir.filePath("ran");
    ServedCommands served({{"controller_update", "touch " + ran, -1}}, "beta");
    QSignalSpy switched(&served.handler(), &CommandsHandler::releaseTypeChanged);
    for (const RefusedIdentityText& c : refusedIdentityTexts()) {
        SCOPED_TRACE(c.name);
        const auto reply = served.post("set_developer_mode", {{"mode_name", c.text}});
        EXPECT_EQ(reply.first, 200);
        EXPECT_EQ(reply.second.value("exit_status"), "CrashExit");
        EXPECT_TRUE(decoded(reply.second.value("error_output")).startsWith("Unable to set release type: "));
        // The check comes before the command, so the marker file is never created.
        EXPECT_FALSE(QFile::exists(ran));
        EXPECT_EQ(served.post("get_preferences").second.value("developer_mode"), "beta");
    }
    EXPECT_EQ(switched.size(), 0);

    const QString longest = longestIdentityText();
    // The longest text passes the check, so controller_update runs and touches the marker.
    EXPECT_EQ(served.post("set_developer_mode", {{"mode_name", longest}}).second.value("exit_code"), 0);
    EXPECT_TRUE(QFile::exists(ran));
    EXPECT_EQ(served.post("get_preferences").second.value("developer_mode"), longest);
    EXPECT_EQ(switched.size(), 1);
}

TEST(CommandsHandlerRoutes, ASwitchWhoseCommandCannotStartFails)
{
    // One argument over the kernel's limit (128 KiB) makes the start fail with E2BIG.
    ServedCommands served({{"controller_update", "true $$payload", -1}}, "beta");
    QSignalSpy switched(&served.handler(), &CommandsHandler::releaseTypeChanged);
    testsupport::LogCapture capture;

    // $$payload puts the 200,000 characters into a single argument of the command.
    const auto reply = served.post("set_developer_mode", {{"mode_name", "gamma"}, {"payload", QString(200000, 'x')}});
    // The start failure is reported by its error type; the type neither changes nor is signalled.
    EXPECT_EQ(reply.second.value("error_type"), "FailedToStart");
    EXPECT_EQ(switched.size(), 0);
    EXPECT_FALSE(capture.contains(SeverityLevel::Info, "Release type changed: "));
    EXPECT_TRUE(capture.contains(SeverityLevel::Error, "Unable to start the command: "));
    EXPECT_EQ(served.post("get_preferences").second.value("developer_mode"), "beta");
}

TEST(CommandsHandlerRoutes, OverlappingSwitchesLeaveTheLiveAndTheSignalledTypeAlike)
{
    QTemporaryDir dir;
    const QString started = dir.filePath("started");
    // "slow" fails after a while; any other type succeeds at once.
    ServedCommands served(
        {{"controller_update", "if [ \"$RELEASE_TAG\" = slow ]; then touch " + started + "; sleep 1; exit 1; fi", -1}});
    QSignalSpy switched(&served.handler(), &CommandsHandler::releaseTypeChanged);

    // "slow" runs in the background so that "quick" can switch while it is still running.
    auto slow = std::async(std::launch::async, [&served] {
        return served.post("set_developer_mode", {{"mode_name", "slow"}});
    });
    // Waiting for the marker makes sure the quick switch overlaps the slow one.
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }));
    EXPECT_EQ(served.post("set_developer_mode", {{"mode_name", "quick"}}).second.value("exit_code"), 0);
    // The slow switch fails after the quick one has succeeded, and it must not undo it.
    EXPECT_EQ(slow.get().second.value("exit_code"), 1);

    // Only "quick" was signalled, and it is also the live type, so the signal and the state agree.
    ASSERT_EQ(switched.size(), 1);
    EXPECT_EQ(switched.at(0).at(0).toString(), "quick");
    EXPECT_EQ(served.post("get_preferences").second.value("developer_mode"), "quick");
}
