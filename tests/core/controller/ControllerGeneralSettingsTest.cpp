/*
 * Tests the JSON conversion of ControllerGeneralSettings both ways. Reading fills id, name and
 * releaseType from the keys id, name and release_type, ignores unknown keys, and leaves absent or
 * null ones empty. A wrongly typed value throws UnexpectedType. Writing emits all three keys, even
 * empty ones.
 */
#include "core/controller/ControllerGeneralSettings.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using velkcore::ControllerGeneralSettings;

TEST(ControllerGeneralSettings, ReadsOverEmptyDefaults)
{
    const auto read = [](const char* json) {
        return FromJsonConverter<ControllerGeneralSettings>::get(QJsonDocument::fromJson(json).object());
    };
    const ControllerGeneralSettings full = read(R"({"id": "abc", "name": "n", "release_type": "beta", "x": 1})");
    EXPECT_EQ(full.id, "abc");
    EXPECT_EQ(full.name, "n");
    EXPECT_EQ(full.releaseType, "beta");

    const ControllerGeneralSettings partial = read(R"({"id": "abc", "name": null})");
    EXPECT_EQ(partial.id, "abc");
    EXPECT_TRUE(partial.name.isEmpty());
    EXPECT_TRUE(partial.releaseType.isEmpty());

    try {
        read(R"({"id": 5})");
        FAIL() << "a numeric id was accepted";
    } catch (const exception::json::UnexpectedType& error) {
        // The Key error info names the member whose type was wrong.
        EXPECT_EQ(*boost::get_error_info<exception::json::Key>(error), "id");
    }
}

TEST(ControllerGeneralSettings, WritesAllThreeMembers)
{
    const QJsonObject written = velkcore::toJsonObject(ControllerGeneralSettings{"abc", "", "stable"});
    EXPECT_EQ(written, (QJsonObject{{"id", "abc"}, {"name", ""}, {"release_type", "stable"}}));
    EXPECT_EQ(json::toValue(ControllerGeneralSettings{}).toObject().size(), 3);
}
