/*
 * Checks that each path helper puts its directory under the build's appkit::fsRoot prefix. It also
 * checks that VERSION is the expected release and REVISION is lowercase hexadecimal of at least
 * four digits.
 */
#include "Defs.h"
#include "velk-controller/Paths.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

TEST(Paths, ThisBuildPrefixesEveryDirectory)
{
    // The prefix comes from the build, so the expected paths are built from it rather than written
    // out in full.
    const std::string root = appkit::fsRoot;
    EXPECT_EQ(appkit::configFile("a"), root + "/etc/velk/a");
    EXPECT_EQ(appkit::cacheFile("a"), root + "/var/lib/velk/cache/a");
    EXPECT_EQ(appkit::dumpsPath(), root + "/var/lib/velk/cache/dumps");
    EXPECT_EQ(appkit::tmpPath(), root + "/tmp/velk");
}

TEST(Defs, VersionAndRevision)
{
    EXPECT_STREQ(VERSION, "0.10.1");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{4,}$").match(REVISION).hasMatch()) << REVISION;
}
