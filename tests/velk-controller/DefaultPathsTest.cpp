/*
 * Checks that the path helpers join a name onto fixed service directories for config, cache, dumps
 * and temporary files, keeping subdirectories in the name.
 */
#include "velk-controller/Paths.h"

#include <gtest/gtest.h>

TEST(Paths, DefaultBuildGivesTheServiceDirectories)
{
    EXPECT_EQ(appkit::configFile("velk-controller.json"), "/etc/velk/velk-controller.json");
    EXPECT_EQ(appkit::cacheFile("velk-controller_general.json"), "/var/lib/velk/cache/velk-controller_general.json");
    EXPECT_EQ(appkit::dumpsPath(), "/var/lib/velk/cache/dumps");
    EXPECT_EQ(appkit::tmpPath(), "/tmp/velk");
    // An empty name yields the config directory itself, with its trailing slash.
    EXPECT_EQ(appkit::configFile(""), "/etc/velk/");
    EXPECT_EQ(appkit::cacheFile("sub/name"), "/var/lib/velk/cache/sub/name");
}
