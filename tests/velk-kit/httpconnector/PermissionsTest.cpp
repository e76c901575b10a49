/*
 * Checks that http::Permissions matches two sets only when they share a group name of exactly the
 * same case, testing each pair in both orders. It checks that the unauthorized flag depends only
 * on the exact "UNAUTHORIZED" name. It also checks that JSON writing gives an object whose one
 * member, "groups", is an array. On reading, duplicates fold into one group and each bad input is
 * reported with the key path where it failed.
 */
#include "httpconnector/Permissions.h"
#include "json/JsonExceptions.h"

#include <gtest/gtest.h>

using http::Permissions;

TEST(Permissions, MatchNeedsACommonGroup)
{
    struct Case
    {
        const char* name;
        Permissions left;
        Permissions right;
        bool match;
    };
    // Each case is checked in both orders, so match must be symmetric; two empty sets share no
    // name and so do not match.
    const Case cases[] = {
        {"one shared name", {{"a", "b"}}, {{"b", "c"}}, true},
        {"disjoint", {{"a"}}, {{"b"}}, false},
        {"both empty", {}, {}, false},
        {"one empty", {{"a"}}, {}, false},
        {"case differs", {{"a"}}, {{"A"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left.match(c.right), c.match);
        EXPECT_EQ(c.right.match(c.left), c.match);
    }
}

TEST(Permissions, UnauthorizedAndEmpty)
{
    EXPECT_EQ(Permissions::UNAUTHORIZED, "UNAUTHORIZED");
    EXPECT_TRUE((Permissions{{"admin", "UNAUTHORIZED"}}.unauthorized()));
    // Only the exact upper-case constant counts; the same word in lower case does not set the
    // flag.
    EXPECT_FALSE((Permissions{{"unauthorized"}}.unauthorized()));
    EXPECT_FALSE(Permissions{}.unauthorized());
    EXPECT_TRUE(Permissions{}.empty());
    EXPECT_FALSE((Permissions{{"a"}}.empty()));
}

TEST(Permissions, JsonRoundTrip)
{
    const Permissions permissions{{"admin", "operator", "UNAUTHORIZED"}};
    const QJsonValue written = json::toValue(permissions);
    ASSERT_TRUE(written.isObject());
    EXPECT_EQ(written.toObject().keys(), QStringList{"groups"});
    // Three distinct names give an array of three entries.
    EXPECT_EQ(written.toObject().value("groups").toArray().size(), 3);
    EXPECT_EQ(json::fromValue<Permissions>(written).groups, permissions.groups);
    // An empty set writes and reads back as an empty set.
    EXPECT_EQ(json::fromValue<Permissions>(json::toValue(Permissions{})).groups, Permissions::Groups{});
}

TEST(Permissions, JsonReadingErrors)
{
    const QJsonObject twice{{"groups", QJsonArray{"a", "a"}}};
    // The two "a" entries are expected to read back as a single group.
    EXPECT_EQ(json::fromValue<Permissions>(twice).groups, Permissions::Groups{"a"});

    try {
        json::fromValue<Permissions>(QJsonObject{{"group", QJsonArray{}}});
        FAIL() << "a missing member was accepted";
    } catch (const exception::json::MissingNode& error) {
        // A misspelled member is reported under the name the reader looked for, "groups".
        EXPECT_EQ(*boost::get_error_info<exception::json::Key>(error), "groups");
    }
    try {
        json::fromValue<Permissions>(QJsonObject{{"groups", QJsonArray{"a", 1}}});
        FAIL() << "a number was accepted as a group";
    } catch (const exception::json::UnexpectedType& error) {
        // The key path joins member name and array index with " > "; the number sits at index 1 of
        // "groups".
        EXPECT_EQ(*boost::get_error_info<exception::json::Key>(error), "groups > 1");
    }
    // Neither a top-level array nor a string in place of the array is accepted.
    EXPECT_THROW(json::fromValue<Permissions>(QJsonArray{}), exception::json::UnexpectedType);
    EXPECT_THROW(json::fromValue<Permissions>(QJsonObject{{"groups", "a"}}), exception::json::UnexpectedType);
}
