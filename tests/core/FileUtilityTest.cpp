/*
 * Exercises the velkcore file helpers against real entries built in QTemporaryDir trees: making a
 * directory private, removing one file without following links, deleting a served file only under
 * given directories, clearing leftover regular files, and comparing two paths by file identity.
 * Each test builds its fixtures with Qt and POSIX calls and invokes one helper. It then checks
 * permission bits through lstat, directory listings, exception texts and log records gathered by
 * LogCapture. Most tests are table driven, with SCOPED_TRACE naming the failing case, and tests
 * that need root or immutable files skip themselves where those are unavailable.
 */
#include "LogCapture.h"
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

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's.
mode_t modeOf(const QString& path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so results compare directly with values such as 0700 or 01777.
    return status.st_mode & 07777;
}

} // namespace

// Feeds makePrivateDirectory a table of paths. Accepted ones must end at mode 0700, with the
// return value telling whether an existing mode was narrowed. Refused ones must throw with both
// the reason and the path in the message.
TEST(FileUtility, MakesAPrivateDirectoryOfTheServiceUser)
{
    QTemporaryDir root;
    struct Case
    {
        const char* name;
        std::function<QString()> prepare; // gives the path to make private
        // Expected return value: true for the directories created wider than 0700, false when the
        // helper created the directory or found it at 0700 already.
        bool narrowed;
        const char* reason; // nullptr: accepted, and 0700 afterwards
    };
    // chmod sets the exact mode, sticky bit included, whatever the umask in force when mkdir ran.
    auto directory = [&root](const char* name, mode_t mode) {
        const QString path = root.filePath(name);
        QDir().mkdir(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    };
    // Order matters here: the "symbolic link with a trailing slash" case reuses the link that the
    // case before it created.
    const Case cases[] = {
        {"missing, with a missing parent", [&root] { return root.filePath("new/velk"); }, false, nullptr},
        {"private already", [&directory] { return directory("private", 0700); }, false, nullptr},
        {"with a trailing slash", [&directory] { return directory("slash", 0700) + "/"; }, false, nullptr},
        {"group-writable, as umask 002 makes it", [&directory] { return directory("group", 0775); }, true, nullptr},
        {"readable by others", [&directory] { return directory("others", 0755); }, true, nullptr},
        {"writable by others, even sticky", [&directory] { return directory("sticky", 01777); }, true, nullptr},
        {"symbolic link to a private directory",
         [&root, &directory] {
             const QString path = root.filePath("link");
             QFile::link(directory("target", 0700), path);
             return path;
         },
         false, "is a symbolic link"},
        {"symbolic link with a trailing slash", [&root] { return root.filePath("link") + "/"; }, false,
         "is a symbolic link"},
        {"regular file",
         [&root] {
             const QString path = root.filePath("file");
             writeFile(path, "x");
             return path;
         },
         false, "is not a directory"},
    };
    // With umask 002, a directory created by default would come out group-writable, so the 0700
    // check on "new/velk" shows the helper sets the mode itself; the previous mask is restored
    // after the loop.
    const mode_t umask = ::umask(002);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.prepare();
        if (!c.reason) {
            EXPECT_EQ(velkcore::makePrivateDirectory(path), c.narrowed);
            // cleanPath strips a trailing slash, so lstat inspects the directory entry itself.
            EXPECT_EQ(modeOf(QDir::cleanPath(path)), 0700u);
            continue;
        }
        try {
            velkcore::makePrivateDirectory(path);
            ADD_FAILURE() << "accepted: " << path.toStdString();
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
            // The message must name the path exactly as given, trailing slash included.
            EXPECT_NE(std::string(error.what()).find(path.toStdString()), std::string::npos) << error.what();
        }
    }
    ::umask(umask);
    // The link cases must have left the link's target untouched.
    EXPECT_EQ(modeOf(root.filePath("target")), 0700u);
}

// Needs root, because only root can chown. A group-writable directory owned by another uid must be
// refused with both owners named and keep its mode.
TEST(FileUtility, RefusesADirectoryOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory away";
    }
    QTemporaryDir root;
    const QString path = root.filePath("foreign");
    ASSERT_TRUE(QDir().mkdir(path));
    ::chmod(QFile::encodeName(path).constData(), 0775);
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    try {
        velkcore::makePrivateDirectory(path);
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        // The service's user is 0 here because the test only runs with effective uid 0.
        EXPECT_NE(std::string(error.what()).find("is owned by user 65534, not by the service's user 0"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(modeOf(path), 0775u); // not narrowed either
}

// removeFileIfExists must unlink a symbolic link itself and not its target, ignore a missing path,
// only warn for names that hold nothing removable, and throw when an actual removal fails.
TEST(FileUtility, RemovalNeverFollowsALinkAndLeavesWhatIsNoFile)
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

    // Names that hold nothing removable are no error: a caller must be able to drop them.
    const QString names[] = {root.path(), target + "/below", root.filePath(QString(256, 'n')),
                             root.path() + QString("/n").repeated(3000)};
    // The names are the root directory itself, a path below a regular file, a 256-character
    // component, and a path of about 6000 characters.
    for (const QString& name : names) {
        // left(80) keeps the trace readable for the 6000-character name.
        SCOPED_TRACE(name.left(80).toStdString());
        // A fresh capture for each name, so each name must log its own warning.
        testsupport::LogCapture capture;
        EXPECT_NO_THROW(velkcore::removeFileIfExists(name));
        EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning, "Nothing to remove at "));
    }
    // Passing the directory's path must not have removed the directory.
    EXPECT_TRUE(QDir(root.path()).exists());

    // A removal that fails is an error.
    if (!testsupport::setImmutable(target, true)) {
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }
    // An immutable file makes unlink fail for a reason other than absence, and that must surface
    // as an exception. The flag is cleared afterwards so QTemporaryDir can delete the tree.
    EXPECT_THROW(velkcore::removeFileIfExists(target), std::exception);
    testsupport::setImmutable(target, false);
}

// removeFileInDirectories must delete a file only when its resolved location lies inside one of
// the listed directories; otherwise it leaves the file and warns.
TEST(FileUtility, DeletesAServedFileOnlyInsideTheTemporaryDirectories)
{
    QTemporaryDir temporary;
    // In the build tree, where the test runs: outside the one directory named below, wherever
    // the tree lies.
    QTemporaryDir outsideDirectory(QDir::currentPath() + "/outside-XXXXXX");
    ASSERT_TRUE(outsideDirectory.isValid()) << outsideDirectory.errorString().toStdString();
    const QString outside = outsideDirectory.path();
    ASSERT_TRUE(QDir().mkdir(temporary.filePath("sub")));
    // A link inside the temporary directory that points outside, so a path textually inside can
    // resolve to a place outside.
    ASSERT_TRUE(QFile::link(outside, temporary.filePath("to-outside")));
    const QStringList directories{temporary.path(), "/"}; // the root never counts

    struct Case
    {
        const char* name;
        QString file; // created with some bytes
        QString path; // what the download served
        bool removed;
        const char* warning; // nullptr: none
    };
    // "sub/../sub/b" resolves inside and is removed, while "to-outside/d" starts under the
    // temporary directory but resolves outside, so it stays with a warning.
    const Case cases[] = {
        {"inside", temporary.filePath("a"), temporary.filePath("a"), true, nullptr},
        {"inside, deeper and through ..", temporary.filePath("sub/b"), temporary.filePath("sub/../sub/b"), true,
         nullptr},
        {"outside", outside + "/c", outside + "/c", false, "lies outside the temporary directories"},
        {"outside through a link inside", outside + "/d", temporary.filePath("to-outside/d"), false,
         "lies outside the temporary directories"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file, "x");
        testsupport::LogCapture capture;
        velkcore::removeFileInDirectories(c.path, directories);
        EXPECT_EQ(QFile::exists(c.file), !c.removed);
        if (c.warning) {
            EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning, c.warning));
        } else {
            // A case without an expected warning must log nothing at all.
            EXPECT_TRUE(capture.records().empty());
        }
    }

    // A link inside that points to a file inside: the file goes.
    writeFile(temporary.filePath("f"), "x");
    ASSERT_TRUE(QFile::link(temporary.filePath("f"), temporary.filePath("to-f")));
    // The link resolves to f inside the temporary directory, so f itself is deleted.
    velkcore::removeFileInDirectories(temporary.filePath("to-f"), directories);
    EXPECT_FALSE(QFile::exists(temporary.filePath("f")));

    // Nothing to delete: no error.
    testsupport::LogCapture capture;
    EXPECT_NO_THROW(velkcore::removeFileInDirectories(temporary.filePath("missing"), directories));
    // A directory inside is not a regular file: it is warned about and left in place, not thrown
    // on.
    EXPECT_NO_THROW(velkcore::removeFileInDirectories(temporary.filePath("sub"), directories));
    EXPECT_TRUE(QDir(temporary.filePath("sub")).exists());
    EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning, "not a regular file"));
}

// removeRegularFiles must delete only the top-level regular files, hidden ones included. It keeps
// subdirectories and their contents, symbolic links (even to a regular file) and FIFOs, logs each
// removal at Info, and only warns when the directory is missing.
TEST(FileUtility, RemovesOnlyTheRegularFilesOfADirectory)
{
    QTemporaryDir root;
    const QString directory = root.filePath("velk");
    const QString target = root.filePath("target");
    ASSERT_TRUE(QDir().mkdir(directory));
    ASSERT_TRUE(QDir().mkdir(directory + "/sub"));
    writeFile(target, "kept");
    writeFile(directory + "/image.bin", "partial");
    writeFile(directory + "/.hidden", "partial");
    writeFile(directory + "/sub/inner", "kept");
    ASSERT_TRUE(QFile::link(target, directory + "/link"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(directory + "/fifo").constData(), 0600), 0);

    testsupport::LogCapture capture;
    velkcore::removeRegularFiles(directory);
    // QDir sorts by name by default, so the survivors come back in this order.
    EXPECT_EQ(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{"fifo", "link", "sub"}));
    EXPECT_TRUE(QFile::exists(directory + "/sub/inner"));
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Info,
                                 "Removed " + directory.toStdString() + "/image.bin, left over from an earlier run"));

    // Never fatal.
    EXPECT_NO_THROW(velkcore::removeRegularFiles(root.filePath("missing")));
    EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning, "Unable to look for files left over"));
}

// denoteSameFile compares file identity: another spelling of the path or a hard link counts as the
// same file, while a distinct file with equal content does not. Two missing paths are not the
// same, even with identical text.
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
