#include "TestHelpers.h"
#include "core/FileUtility.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::writeFile;

TEST(FileUtility, TrustsOnlyAPrivateDirectoryOfTheServiceUser)
{
    QTemporaryDir root;
    const QString trusted = root.filePath("trusted");
    ASSERT_TRUE(QDir().mkdir(trusted));
    ::chmod(QFile::encodeName(trusted).constData(), 0755);

    struct Case
    {
        const char* name;
        std::function<QString()> prepare; // gives the path to check
        const char* reason;               // nullptr: trusted
    };
    const Case cases[] = {
        {"owner-writable directory", [&trusted] { return trusted; }, nullptr},
        {"with a trailing slash", [&trusted] { return trusted + "/"; }, nullptr},
        {"group-writable",
         [&root] {
             const QString path = root.filePath("group");
             QDir().mkdir(path);
             ::chmod(QFile::encodeName(path).constData(), 0775);
             return path;
         },
         "is writable by group or others"},
        {"writable by others, even sticky",
         [&root] {
             const QString path = root.filePath("others");
             QDir().mkdir(path);
             ::chmod(QFile::encodeName(path).constData(), 01757);
             return path;
         },
         "is writable by group or others"},
        {"symbolic link to a trusted directory",
         [&root, &trusted] {
             const QString path = root.filePath("link");
             QFile::link(trusted, path);
             return path;
         },
         "is a symbolic link"},
        {"symbolic link with a trailing slash", [&root] { return root.filePath("link") + "/"; }, "is a symbolic link"},
        {"regular file",
         [&root] {
             const QString path = root.filePath("file");
             writeFile(path, "x");
             return path;
         },
         "is not a directory"},
        {"missing", [&root] { return root.filePath("missing"); }, "cannot inspect the directory: No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.prepare();
        if (!c.reason) {
            EXPECT_NO_THROW(velkcore::checkTrustedDirectory(path));
            continue;
        }
        try {
            velkcore::checkTrustedDirectory(path);
            ADD_FAILURE() << "trusted: " << path.toStdString();
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(path.toStdString()), std::string::npos) << error.what();
        }
    }
}

TEST(FileUtility, DistrustsADirectoryOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory away";
    }
    QTemporaryDir root;
    const QString path = root.filePath("foreign");
    ASSERT_TRUE(QDir().mkdir(path));
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    try {
        velkcore::checkTrustedDirectory(path);
        ADD_FAILURE() << "trusted";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("is owned by user 65534, not by the service's user 0"),
                  std::string::npos)
            << error.what();
    }
}

TEST(FileUtility, RemovalNeverFollowsALinkAndRefusesDirectories)
{
    QTemporaryDir root;
    const QString target = root.filePath("target");
    const QString link = root.filePath("link");
    writeFile(target, "kept");
    ASSERT_TRUE(QFile::link(target, link));

    velkcore::removeFileIfExists(link);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(target));

    EXPECT_NO_THROW(velkcore::removeFileIfExists(root.filePath("missing")));
    EXPECT_THROW(velkcore::removeFileIfExists(root.path()), std::exception);
    EXPECT_TRUE(QDir(root.path()).exists());
}

TEST(FileUtility, SameFileByIdentityNotByText)
{
    QTemporaryDir root;
    const QString file = root.filePath("file");
    writeFile(file, "x");
    const QString hardLink = root.filePath("hard");
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(hardLink).constData()), 0);
    writeFile(root.filePath("other"), "x");

    EXPECT_TRUE(velkcore::denoteSameFile(file, root.path() + "/./file"));
    EXPECT_TRUE(velkcore::denoteSameFile(file, hardLink));
    EXPECT_FALSE(velkcore::denoteSameFile(file, root.filePath("other")));
    EXPECT_FALSE(velkcore::denoteSameFile(root.filePath("missing"), root.filePath("missing")));
    EXPECT_FALSE(velkcore::denoteSameFile("", ""));
}
