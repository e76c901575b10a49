#include "LogCapture.h"
#include "TestHelpers.h"
#include "core/PreferencesHolder.h"
#include "velk-controller/Preferences.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>

using appkit::logger::SeverityLevel;
using testsupport::writeFile;
using velkcontroller::Preferences;

namespace {

const QJsonObject defaultsObject{{"host", "0.0.0.0"},         {"main_port", 80},
                                 {"break_port", 81},          {"release_type", "stable"},
                                 {"process_timeout", 120000}, {"file_receive_timeout", 150000}};

} // namespace

TEST(Preferences, FilesOverDefaults)
{
    struct Case
    {
        const char* name;
        const char* content; // nullptr: no file
        bool warns;
        QJsonObject loaded;
    };
    QJsonObject port8080 = defaultsObject;
    port8080["main_port"] = 8080;
    QJsonObject allSet{{"host", "127.0.0.1"},    {"main_port", 1},       {"break_port", 2},
                       {"release_type", "beta"}, {"process_timeout", 0}, {"file_receive_timeout", 5}};
    const Case cases[] = {
        {"no file", nullptr, true, defaultsObject},
        {"one member", R"({"main_port": 8080})", false, port8080},
        {"fractional port truncated", R"({"main_port": 8080.9})", false, port8080},
        {"numeric string fails the whole file", R"({"main_port": "8080", "break_port": 9})", true, defaultsObject},
        {"null keeps the default", R"({"host": null})", false, defaultsObject},
        {"unknown members ignored", R"({"colour": "red"})", false, defaultsObject},
        {"not an object", "[1]", true, defaultsObject},
        {"every member",
         R"({"host": "127.0.0.1", "main_port": 1, "break_port": 2, "release_type": "beta",
             "process_timeout": 0, "file_receive_timeout": 5})",
         false, allSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("velk-controller.json");
        if (c.content) {
            ASSERT_NO_FATAL_FAILURE(writeFile(path, c.content));
        }
        testsupport::LogCapture capture;
        {
            const watcher::PreferencesHolder<Preferences> holder(path);
            EXPECT_EQ(velkcontroller::toJsonObject(holder.get()), c.loaded);
            EXPECT_EQ(capture.contains(SeverityLevel::Warning, "Unable to load preferences: "), c.warns);
        }
        // At exit the file holds exactly the six members in force.
        EXPECT_EQ(json::fromFile(path), c.loaded);
    }
}

TEST(Preferences, DefaultsAreTheInitialisers)
{
    EXPECT_EQ(velkcontroller::toJsonObject(Preferences()), defaultsObject);
}
