/*
 * Tests how the controller reads its JSON preferences, through two routes. One is loading a file
 * with PreferencesHolder and comparing toJsonObject of the values in force with objects built from
 * defaultsObject. The other is reviewPreferences, which either replaces unusable values with their
 * defaults and notes each one, or refuses a value so that start-up stops. Each table case gets its
 * own temporary directory, and the file is read back once the holder is gone. Where a value was
 * replaced, the file the operator wrote is expected in a ".bak" copy beside it.
 */
#include "LogCapture.h"
#include "TestHelpers.h"
#include "core/PreferencesHolder.h"
#include "velk-controller/Preferences.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

using appkit::logger::SeverityLevel;
using testsupport::writeFile;
using velkcontroller::Preferences;

namespace {

// The six members and values that a default-constructed Preferences serialises to, which
// DefaultsAreTheInitialisers checks. Every expected object in these tests starts from it.
const QJsonObject defaultsObject{{"host", "0.0.0.0"},         {"main_port", 80},
                                 {"break_port", 81},          {"release_type", "stable"},
                                 {"process_timeout", 120000}, {"file_receive_timeout", 150000}};

} // namespace

// A file overrides only the members it validly sets. A file that cannot be taken as a whole leaves
// all six defaults and logs one warning, for example a wrongly typed member or a top level that is
// not an object.
TEST(Preferences, FilesOverDefaults)
{
    struct Case
    {
        const char* name;
        const char* content; // nullptr: no file
        // Whether the "Unable to load preferences: " warning is expected during the load.
        bool warns;
        QJsonObject loaded;
    };
    QJsonObject port8080 = defaultsObject;
    port8080["main_port"] = 8080;
    QJsonObject allSet{{"host", "127.0.0.1"},    {"main_port", 1},       {"break_port", 2},
                       {"release_type", "beta"}, {"process_timeout", 0}, {"file_receive_timeout", 5}};
    // The numeric-string case shows that one member of the wrong type discards the whole file,
    // including the valid break_port 9. A null member and an unknown member are both passed over
    // without a warning.
    const Case cases[] = {
        {"no file", nullptr, true, defaultsObject},
        {"one member", R"({"main_port": 8080})", false, port8080},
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
        // A fresh directory per case, so a file written by an earlier case can never be loaded by
        // a later one.
        QTemporaryDir dir;
        const QString path = dir.filePath("velk-controller.json");
        // A null content leaves no file at all. The holder still loads the defaults but warns, and
        // it writes them out, as the check after the block shows.
        if (c.content) {
            ASSERT_NO_FATAL_FAILURE(writeFile(path, c.content));
        }
        // Capture starts before the holder is built, so a warning logged while it loads is seen.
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

// Time limits and the release type fall back to their defaults when unusable, and the review notes
// each one in replaced. Ports and the host make the review return a refusal instead, which stops
// start-up before any load.
TEST(Preferences, UnusableValuesAreReplacedByTheirDefaultsOrRefused)
{
    struct Case
    {
        const char* name;
        const char* content;
        const char* key; // the member whose value is not taken
        QJsonValue loaded;
        const char* said; // the start of the review's text; nullptr: nothing to say
        // True when reviewPreferences is expected to return a refusal rather than notes in
        // replaced.
        bool refused;
    };
    // process_timeout takes 0 to 2147483647, so 0 is taken silently while -1000, 2500.7 and 1e12
    // fall back to 120000. file_receive_timeout starts at 1, so 0 falls back to 150000. Equal
    // ports are refused even when one is only a default: main_port 81 meets break_port's default
    // 81.
    const Case cases[] = {
        {"negative time limit", R"({"process_timeout": -1000})", "process_timeout", 120000,
         "process_timeout: -1000 is not a whole number from 0 to 2147483647: the default 120000 is in force", false},
        {"fractional time limit", R"({"process_timeout": 2500.7})", "process_timeout", 120000,
         "process_timeout: 2500.7 is not", false},
        {"time limit beyond int", R"({"process_timeout": 1e12})", "process_timeout", 120000,
         "process_timeout: 1000000000000 is not", false},
        {"no time limit", R"({"process_timeout": 0})", "process_timeout", 0, nullptr, false},
        {"upload idle limit 0", R"({"file_receive_timeout": 0})", "file_receive_timeout", 150000,
         "file_receive_timeout: 0 is not a whole number from 1 to 2147483647: the default 150000 is in force", false},
        {"negative upload idle limit", R"({"file_receive_timeout": -5})", "file_receive_timeout", 150000,
         "file_receive_timeout: -5 is not", false},
        {"shortest upload idle limit", R"({"file_receive_timeout": 1})", "file_receive_timeout", 1, nullptr, false},
        {"empty release type", R"({"release_type": ""})", "release_type", "stable",
         "release_type: \"\" is not 1 to 255 bytes of UTF-8 without control characters: the default \"stable\"", false},
        {"release type with a line break", R"({"release_type": "a\nb"})", "release_type", "stable",
         "release_type: \"a\\nb\" is not", false},
        {"port 0", R"({"main_port": 0})", "main_port", 80, "main_port: 0 is not a whole number from 1 to 65535", true},
        {"port beyond 65535", R"({"break_port": 65536})", "break_port", 81, "break_port: 65536 is not", true},
        {"negative port", R"({"main_port": -80})", "main_port", 80, "main_port: -80 is not", true},
        {"fractional port", R"({"main_port": 8080.9})", "main_port", 80, "main_port: 8080.9 is not", true},
        {"highest port", R"({"main_port": 65535})", "main_port", 65535, nullptr, false},
        {"both ports the same", R"({"main_port": 8080, "break_port": 8080})", "break_port", 8080,
         "main_port and break_port: both 8080", true},
        {"the main port on the break port's default", R"({"main_port": 81})", "main_port", 81,
         "main_port and break_port: both 81", true},
        {"empty host", R"({"host": ""})", "host", "", "host: empty", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("velk-controller.json");
        ASSERT_NO_FATAL_FAILURE(writeFile(path, c.content));

        const velkcontroller::PreferencesReview review = velkcontroller::reviewPreferences(json::fromFile(path));
        EXPECT_EQ(review.refusal.has_value(), c.refused);
        // Only one text is checked per case: the refusal when there is one, otherwise the
        // replacement notes joined by newlines, which are empty when nothing was replaced.
        const QString said = review.refusal ? *review.refusal : review.replaced.join('\n');
        // c.said is a prefix, so most cases give only the start of the message.
        EXPECT_TRUE(c.said ? said.startsWith(c.said) : said.isEmpty()) << said.toStdString();
        if (c.refused) {
            continue; // start-up stops before the file is loaded
        }

        // The expected values in force are the defaults with only the case's member changed. For a
        // replaced value that member holds the default again, for example 120000.
        QJsonObject loaded = defaultsObject;
        loaded[c.key] = c.loaded;
        {
            const watcher::PreferencesHolder<Preferences> holder(path);
            EXPECT_EQ(velkcontroller::toJsonObject(holder.get()), loaded);
        }
        // The file rewritten with the values in force; the one the operator wrote kept beside it.
        EXPECT_EQ(json::fromFile(path), loaded);
        // A ".bak" exists exactly when the review had something to say. It holds the bytes as
        // written, for example {"process_timeout": -1000}.
        EXPECT_EQ(QFile::exists(path + ".bak"), c.said != nullptr);
        if (c.said) {
            EXPECT_EQ(testsupport::readFile(path + ".bak"), QByteArray(c.content));
        }
    }
}

// Host values the service could never listen on are refused with a reason after "host: ". The
// reasons are blank, holding a control character, or neither an IP address nor a host name. Dotted
// IPv4 must have four parts without leading zeros, IPv6 must be bare with an optional zone, and
// labels may not start or end with a hyphen.
TEST(Preferences, AHostTheServiceCanNeverListenOnIsRefused)
{
    struct Case
    {
        QString host;
        QString said; ///< the refusal after "host: "; null: taken
    };
    // A 63-character label is the longest accepted. Adding one "a" makes 64 and is refused, and
    // five such labels joined by dots make 319 characters, which is also refused.
    const QString label63(63, QLatin1Char('a'));
    const QString tooLong = QStringList{label63, label63, label63, label63, label63}.join('.');
    const Case cases[] = {
        {" ", "\" \" is blank"},
        {"\t", "\"\\t\" is blank"},
        {QString::fromLatin1("127.0.0.1\0x", 11), "\"127.0.0.1\\u0000x\" holds a control character"},
        {"local\nhost", "\"local\\nhost\" holds a control character"},
        {"256.1.1.1", "\"256.1.1.1\" is neither an IP address nor a host name"},
        {"127.1", "\"127.1\" is neither"},
        {"010.0.0.1", "\"010.0.0.1\" is neither"},
        {"1.2.3.4.5", "\"1.2.3.4.5\" is neither"},
        {" 127.0.0.1", "\" 127.0.0.1\" is neither"},
        {"[::1]", "\"[::1]\" is neither"},
        {"::1%", "\"::1%\" is neither"},
        {"fe80::1%a/b", "\"fe80::1%a/b\" is neither"},
        {"-controller.example", "\"-controller.example\" is neither"},
        {"controller-.example", "\"controller-.example\" is neither"},
        {"con_troller", "\"con_troller\" is neither"},
        {"a..b", "\"a..b\" is neither"},
        {"local host", "\"local host\" is neither"},
        {label63 + "a.example", "\"" + label63 + "a.example\" is neither"},
        {tooLong, "\"" + tooLong + "\" is neither"},
        {"0.0.0.0", {}},
        {"127.0.0.1", {}},
        {"192.0.2.10", {}},
        {"::", {}},
        {"::1", {}},
        {"::ffff:127.0.0.1", {}},
        {"fe80::1%eth0", {}},
        {"localhost", {}},
        {"localhost.", {}},
        {"controller-1.example", {}},
        {"1controller.example", {}},
        {label63 + ".example", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        // Only host is set, so any refusal must come from the host check.
        const velkcontroller::PreferencesReview review = velkcontroller::reviewPreferences({{"host", c.host}});
        if (c.said.isNull()) {
            // The message dereferences the refusal only when the expectation fails, which is
            // exactly when a refusal is present.
            EXPECT_FALSE(review.refusal) << review.refusal->toStdString();
        } else {
            // value_or("<taken>") turns a missing refusal into a failed prefix check with a
            // readable message.
            EXPECT_TRUE(review.refusal.value_or("<taken>").startsWith("host: " + c.said))
                << review.refusal.value_or("<taken>").toStdString();
        }
    }
}

// Ties the table's expected defaults to the initialisers of Preferences' members.
TEST(Preferences, DefaultsAreTheInitialisers)
{
    EXPECT_EQ(velkcontroller::toJsonObject(Preferences()), defaultsObject);
}
