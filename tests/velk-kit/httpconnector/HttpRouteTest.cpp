/*
 * Checks the pure helpers behind routing. resolvePath builds versioned URL paths, HttpRoute orders
 * by path then method so a std::set holds one route per pair, and ConnectionSettings compares host
 * and port.
 */
#include "httpconnector/ConnectionSettings.h"
#include "httpconnector/HttpRoute.h"

#include <gtest/gtest.h>

#include <set>

using http::HttpMethod;
using http::HttpRoute;

TEST(HttpRoute, ResolvePath)
{
    EXPECT_EQ(http::resolvePath(1, "info"), "/api/v1/info");
    // The path is appended after "/api/v<version>/" as given, so an empty path keeps the trailing
    // slash and a leading slash doubles it.
    EXPECT_EQ(http::resolvePath(1, ""), "/api/v1/");
    EXPECT_EQ(http::resolvePath(1, "/x"), "/api/v1//x");
    EXPECT_EQ(http::resolvePath(12, "a"), "/api/v12/a");
    // The path goes in last and is not read as a pattern.
    EXPECT_EQ(http::resolvePath(1, "%1%2"), "/api/v1/%1%2");
}

TEST(HttpRoute, OrdersByPathThenMethodIgnoringPermissions)
{
    EXPECT_TRUE((HttpRoute{HttpMethod::POST, "a", {}} < HttpRoute{HttpMethod::GET, "b", {}}));
    EXPECT_FALSE((HttpRoute{HttpMethod::GET, "b", {}} < HttpRoute{HttpMethod::POST, "a", {}}));
    // The path is the same, so the method decides: PUT sorts before POST.
    EXPECT_TRUE((HttpRoute{HttpMethod::PUT, "x", {}} < HttpRoute{HttpMethod::POST, "x", {}}));
    // Paths compare byte-wise, so upper-case "Z" comes before "a".
    EXPECT_TRUE((HttpRoute{HttpMethod::POST, "Z", {}} < HttpRoute{HttpMethod::POST, "a", {}}));

    const HttpRoute open{HttpMethod::POST, "x", {{http::Permissions::UNAUTHORIZED}}};
    const HttpRoute guarded{HttpMethod::POST, "x", {{"admin"}}};
    // Permissions take no part in ordering, so routes differing only there are equivalent and a
    // set keeps just the first.
    EXPECT_FALSE(open < guarded);
    EXPECT_FALSE(guarded < open);
    EXPECT_FALSE((std::set<HttpRoute>{open}.insert(guarded).second));
}

TEST(ConnectionSettings, ComparesFieldByField)
{
    const http::ConnectionSettings settings{"0.0.0.0", 80};
    EXPECT_TRUE((settings == http::ConnectionSettings{"0.0.0.0", 80}));
    EXPECT_TRUE((settings != http::ConnectionSettings{"0.0.0.0", 81}));
    EXPECT_TRUE((settings != http::ConnectionSettings{"127.0.0.1", 80}));
}
