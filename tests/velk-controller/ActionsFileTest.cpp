/*
 * Tests CommandsHandler::loadActions against JSON files written into temporary directories. A
 * valid file yields its actions in file order, with unknown members ignored; each malformed file
 * throws InvalidJson, whose Key error info points to the bad element or member, or is absent for
 * faults of the file as a whole.
 */
#include "TestHelpers.h"
#include "velk-controller/CommandsHandler.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <optional>

using testsupport::writeFile;
using velkcontroller::CommandsHandler;

namespace {

QString writeActions(const QTemporaryDir& dir, const char* content)
{
    // The file name is fixed, so a second call in the same directory replaces the first content.
    const QString path = dir.filePath("velk-controller-actions.json");
    writeFile(path, content);
    return path;
}

} // namespace

TEST(ActionsFile, ReadsActionsInFileOrder)
{
    QTemporaryDir dir;
    const auto actions = CommandsHandler::loadActions(writeActions(dir, R"({"actions": [
        {"name": "b", "command": "echo b", "process_timeout": 2, "note": "ignored"},
        {"name": "a", "command": "echo a", "process_timeout": null},
        {"name": "c", "command": "echo c", "process_timeout": 0}], "other": 1})"));
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0].name, "b");
    EXPECT_EQ(actions[0].command, "echo b");
    EXPECT_EQ(actions[0].processTimeout, 2);
    // A null timeout reads as -1, while an explicit 0 stays 0.
    EXPECT_EQ(actions[1].processTimeout, -1);
    EXPECT_EQ(actions[2].processTimeout, 0);

    EXPECT_TRUE(CommandsHandler::loadActions(writeActions(dir, R"({"actions": []})")).isEmpty());
}

TEST(ActionsFile, ErrorsCarryIndexAndKey)
{
    struct Case
    {
        const char* name;
        const char* content;
        // The path is an array index, then " > " and a member name, as in "1 > command".
        std::optional<QString> key; // nullopt: no key path
    };
    const Case cases[] = {
        {"not JSON", "{", std::nullopt},
        {"no actions", R"({})", std::nullopt},
        {"actions not an array", R"({"actions": {}})", std::nullopt},
        {"element not an object", R"({"actions": [{"name": "a", "command": "x"}, 3]})", "1"},
        {"second without command", R"({"actions": [{"name": "a", "command": "x"}, {"name": "b"}]})", "1 > command"},
        {"first without name", R"({"actions": [{"command": "x"}]})", "0 > name"},
        {"timeout as string", R"({"actions": [{"name": "a", "command": "x", "process_timeout": "10"}]})",
         "0 > process_timeout"},
        {"name not a string", R"({"actions": [{"name": 1, "command": "x"}]})", "0 > name"},
        {"fractional timeout", R"({"actions": [{"name": "a", "command": "x", "process_timeout": 2.9}]})",
         "0 > process_timeout"},
        {"timeout beyond int", R"({"actions": [{"name": "a", "command": "x", "process_timeout": 3e9}]})",
         "0 > process_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory.
        QTemporaryDir dir;
        try {
            CommandsHandler::loadActions(writeActions(dir, c.content));
            ADD_FAILURE() << "accepted";
        } catch (const exception::json::InvalidJson& error) {
            const QString* key = boost::get_error_info<exception::json::Key>(error);
            // A missing Key becomes nullopt, so a case that expects no key fails when one is
            // attached, and the reverse.
            EXPECT_EQ(key ? std::optional<QString>(*key) : std::nullopt, c.key);
        }
    }
    QTemporaryDir dir;
    // A file that does not exist only has to throw some std::exception, not necessarily
    // InvalidJson.
    EXPECT_THROW(CommandsHandler::loadActions(dir.filePath("absent.json")), std::exception);
}
