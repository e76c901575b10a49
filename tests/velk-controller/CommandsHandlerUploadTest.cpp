/*
 * Exercises the upload path of CommandsHandler through CommandsHandlerTestAccess. loadFile writes
 * numbered parts of a file into the service's temporary directory, checks the digest sent with the
 * part that completes it, runs the action's command with $$filename set to the full path, and then
 * deletes the file. Upload state between requests is held per action by the FilePartsProcessor
 * that uploadProcessor("load_image") exposes. The fixture rebuilds the handler with a chosen
 * fileReceiveTimeout, request() builds one part request and load() sends it. Cases cover refused
 * requests and names, files others put in place, cancels, idle removal, and uploads that meet a
 * running command.
 */
#include "CommandsHandlerTestAccess.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "velk-controller/CommandsHandler.h"
#include "velk-controller/Paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

using appkit::logger::SeverityLevel;
using velkcontroller::CommandsHandler;
using Action = CommandsHandler::ActionParameters;
using testsupport::base64;
using testsupport::decoded;
using testsupport::failureReply;
using testsupport::md5;
using testsupport::readFile;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

// The reply to a part that leaves the upload incomplete: no command ran, so only the status and
// the bytes of this part appear.
QJsonObject written(int bytes)
{
    return {{"exit_status", "NormalExit"}, {"bytes_written", bytes}};
}

/// Uploads into the service's real temporary directory (inside the build tree for tests). Test
/// cases run in parallel processes, so every file name carries the name of its test.
class CommandsHandlerUploadTest : public ::testing::Test
{
protected:
    // The service writes uploads into m_tmpPath, so the directory must exist before the first
    // request.
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(m_tmpPath)); }

    // The access wrapper is dropped before the handler it refers to is replaced, then rebuilt for
    // the new one. processTimeout is fixed at 60000 ms and only fileReceiveTimeout varies; a value
    // of -1 makes every upload count as idle.
    CommandsHandler& handler(int fileReceiveTimeout = 150000)
    {
        velkcontroller::Preferences preferences;
        preferences.processTimeout = 60000;
        preferences.fileReceiveTimeout = fileReceiveTimeout;
        m_access.reset();
        m_handler = velkcontroller::CommandsHandlerTestAccess::create(
            velkcore::ControllerGeneralSettings{"id", "name", "beta"}, preferences);
        m_access = std::make_unique<velkcontroller::CommandsHandlerTestAccess>(*m_handler);
        return *m_handler;
    }

    velkcontroller::CommandsHandlerTestAccess& access()
    {
        if (!m_access) {
            handler();
        }
        return *m_access;
    }

    // Tests running in parallel share one upload directory, so each name starts with the current
    // test's name. In PartsInAnyOrderAndRepeated, name() gives
    // "PartsInAnyOrderAndRepeated-image.bin".
    QString name(const char* suffix = "image.bin") const
    {
        return QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + suffix;
    }

    // This is the full path the service uses, which is also what $$filename expands to in the
    // command.
    QString path(const QString& fileName) const { return m_tmpPath + "/" + fileName; }

    /// One request of the upload; a null checksum leaves the key out.
    static QJsonObject request(const QString& fileName, int count, int size, int part, int offset,
                               const QByteArray& content, const QByteArray& checksum = {})
    {
        // Counts, sizes, part numbers and offsets are sent as decimal strings, since a JSON number
        // is refused. request(f, 3, 10, 2, 8, "cc") is the last of three parts: two bytes at
        // offset 8 of a 10-byte file.
        QJsonObject object{{"filename", fileName},
                           {"file_parts_count", QString::number(count)},
                           {"file_size", QString::number(size)},
                           {"file_part", QString::number(part)},
                           {"offset", QString::number(offset)},
                           {"file_content", base64(content)}};
        if (!checksum.isNull()) {
            object.insert("checksum", base64(checksum));
        }
        return object;
    }

    QJsonObject load(const QJsonObject& request, const QString& command = "true")
    {
        return access().loadFile(Action{"load_image", command, -1}, request);
    }

    // appkit::tmpPath() is where the service itself puts uploads, so the tests can inspect its
    // files directly.
    const QString m_tmpPath = QString::fromStdString(appkit::tmpPath());
    std::unique_ptr<CommandsHandler> m_handler;
    std::unique_ptr<velkcontroller::CommandsHandlerTestAccess> m_access;
    QTemporaryDir m_dir;
};

} // namespace

// A single part with the right digest completes the upload. The command's own reply comes back
// with bytes_written added, and $$filename became the full path. Afterwards the file is gone and
// the processor holds no name.
TEST_F(CommandsHandlerUploadTest, OnePartRunsTheCommandWithTheFullPathAndDeletesTheFile)
{
    const QString fileName = name();
    const QJsonObject reply =
        load(request(fileName, 1, 5, 0, 0, "image", md5("image")), "printf %s $$filename; cat $$filename >&2; exit 2");
    EXPECT_EQ(reply, (QJsonObject{{"exit_status", "NormalExit"},
                                  {"exit_code", 2},
                                  {"error_type", "UnknownError"},
                                  {"error_output", base64("image")},
                                  {"process_output", base64(path(fileName).toUtf8())},
                                  {"bytes_written", 5}}));
    EXPECT_FALSE(QFile::exists(path(fileName)));
    EXPECT_TRUE(access().uploadProcessor("load_image").fileName().isEmpty());
}

// Parts arrive as 2, 0, 0 again, then 1. Before part 1 the file reads aaaa, four zero bytes, then
// cc: part 2 sits at offset 8 and the repeated part 0 overwrote xxxx. Part 1 then completes the
// upload, and the digest of all ten bytes lets the command run; bytes_written counts only that
// request's four bytes.
TEST_F(CommandsHandlerUploadTest, PartsInAnyOrderAndRepeated)
{
    const QString fileName = name();
    const QByteArray whole = "aaaabbbbcc";
    EXPECT_EQ(load(request(fileName, 3, 10, 2, 8, "cc")), written(2));
    EXPECT_EQ(load(request(fileName, 3, 10, 0, 0, "xxxx")), written(4));
    // A later request under the same name keeps the first count and size.
    EXPECT_EQ(load(request(fileName, 1, 0, 0, 0, "aaaa")), written(4));
    EXPECT_EQ(readFile(path(fileName)), QByteArray("aaaa\0\0\0\0cc", 10));

    const QJsonObject reply = load(request(fileName, 3, 10, 1, 4, "bbbb", md5(whole)), "cat $$filename");
    EXPECT_EQ(decoded(reply, "process_output"), whole);
    EXPECT_EQ(reply.value("bytes_written"), 4);
    EXPECT_FALSE(QFile::exists(path(fileName)));
}

// A wrong digest on the completing part refuses the upload and deletes its file. Part 1 sent next
// therefore starts a new upload, which reads two zero bytes and then cd.
TEST_F(CommandsHandlerUploadTest, TheDigestDecidesWhetherTheCommandRuns)
{
    const QString fileName = name();
    const QString ran = m_dir.filePath("ran");
    const QString command = "touch " + ran;

    // Wrong: the upload is discarded and must start again.
    EXPECT_EQ(load(request(fileName, 2, 4, 0, 0, "ab")), written(2));
    EXPECT_EQ(load(request(fileName, 2, 4, 1, 2, "cd", md5("wrong")), command),
              failureReply("Incorrect file checksum"));
    EXPECT_FALSE(QFile::exists(path(fileName)));
    EXPECT_EQ(load(request(fileName, 2, 4, 1, 2, "cd")), written(2));
    EXPECT_EQ(readFile(path(fileName)), QByteArray("\0\0cd", 4));

    // Missing on the completing part: the upload stays complete until a part comes with it.
    const QJsonObject missing = load(request(fileName, 2, 4, 0, 0, "ab"), command);
    EXPECT_EQ(missing.value("exit_status"), "CrashExit");
    EXPECT_TRUE(decoded(missing, "error_output").startsWith("Unable to load file: "));
    EXPECT_TRUE(decoded(missing, "error_output").contains("[exception::json::jsonKey_*] = checksum"));
    EXPECT_TRUE(QFile::exists(path(fileName)));

    // Part 0 may be sent again: with md5("abcd") it completes the kept file and lets the command
    // run, and bytes_written reports only its two bytes.
    const QJsonObject right = load(request(fileName, 2, 4, 0, 0, "ab", md5("abcd")), command);
    EXPECT_EQ(right.value("exit_code"), 0);
    EXPECT_EQ(right.value("bytes_written"), 2);
    EXPECT_TRUE(QFile::exists(ran));
    EXPECT_FALSE(QFile::exists(path(fileName)));
}

// Each case starts on a fresh upload through the cancel at the top of the loop, and must give a
// two-key failure reply; a warning is logged only for the generic key error. fileCreated records
// which checks run before the file is made. The part count limit, the size against free space and
// the filename, count and size keys come first; the part index, offset and content are checked
// against a file that already exists.
TEST_F(CommandsHandlerUploadTest, RefusedRequests)
{
    struct Case
    {
        const char* name;
        QJsonObject request;
        QString message; // the whole text, or its start when startsWith
        bool startsWith;
        bool fileCreated;
    };
    const QString fileName = name();
    const QJsonObject valid = request(fileName, 2, 4, 0, 0, "ab");
    auto without = [&valid](const char* key) {
        QJsonObject object = valid;
        object.remove(key);
        return object;
    };
    auto with = [&valid](const char* key, const QJsonValue& value) {
        QJsonObject object = valid;
        object.insert(key, value);
        return object;
    };
    const QString keyError = "Unable to load file: ";
    // The limit is 1048576 parts, so 1048577 is the first count refused, and 8000000000 is refused
    // although it does not fit in 32 bits. A part index equal to the count is already out of
    // range: count 3 allows parts 0 to 2, and count 0 allows none. Offset 18446744073709551615 is
    // the largest unsigned 64-bit value, where adding the part's two bytes would wrap, and it is
    // still refused.
    const Case cases[] = {
        {"no parts at all", request(fileName, 0, 4, 0, 0, "ab"), "Index of file part (0) exceeds parts count (0)",
         false, true},
        {"part number equal to the count", request(fileName, 3, 4, 3, 0, "ab"),
         "Index of file part (3) exceeds parts count (3)", false, true},
        {"more parts than the limit", request(fileName, 1048577, 4, 0, 0, "ab"),
         "File parts count (1048577) exceeds the limit (1048576)", false, false},
        {"more parts than the limit, far more", with("file_parts_count", "8000000000"),
         "File parts count (8000000000) exceeds the limit (1048576)", false, false},
        {"a part far past the end", with("offset", "17000000000000"),
         "File part at offset 17000000000000 with 2 bytes exceeds file size (4) plus the free space (", true, true},
        {"a part past the largest position", with("offset", "18446744073709551615"),
         "File part at offset 18446744073709551615 with 2 bytes exceeds file size (4) plus the free space (", true,
         true},
        {"larger than the free space", with("file_size", "18446744073709551615"),
         "File size (18446744073709551615) exceeds the free space (", true, false},
        {"no filename", without("filename"), keyError, true, false},
        {"no file_parts_count", without("file_parts_count"), keyError, true, false},
        {"no file_size", without("file_size"), keyError, true, false},
        {"no file_part", without("file_part"), keyError, true, true},
        {"no offset", without("offset"), keyError, true, true},
        {"no file_content", without("file_content"), keyError, true, true},
        {"size as a JSON number", with("file_size", 4), keyError, true, false},
        {"negative offset", with("offset", "-1"), keyError, true, true},
        {"content not Base64", with("file_content", "a b"), keyError, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access().cancelFileUpload("load_image");
        testsupport::LogCapture capture;
        const QJsonObject reply = load(c.request);
        EXPECT_EQ(reply.value("exit_status"), "CrashExit");
        EXPECT_EQ(reply.size(), 2);
        const QString message = QString::fromUtf8(decoded(reply, "error_output"));
        if (c.startsWith) {
            EXPECT_TRUE(message.startsWith(c.message)) << message.toStdString();
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(capture.contains(SeverityLevel::Warning, keyError.toStdString()), c.message == keyError);
        EXPECT_EQ(QFile::exists(path(fileName)), c.fileCreated);
    }
    // A missing key names itself.
    EXPECT_TRUE(decoded(load(without("offset")), "error_output").contains("[exception::json::jsonKey_*] = offset"));

    // A part refused for its end leaves the file as it was sized: no sparse giant for the digest.
    access().cancelFileUpload("load_image");
    load(with("offset", "17000000000000"));
    EXPECT_EQ(QFileInfo(path(fileName)).size(), 4);
}

// A file_size of 0 does not cap the file: two four-byte parts grow it to eight bytes, and the
// digest covers all eight.
TEST_F(CommandsHandlerUploadTest, PartsMayGrowTheFilePastItsSize)
{
    const QString fileName = name();
    EXPECT_EQ(load(request(fileName, 2, 0, 0, 0, "data")), written(4));
    const QJsonObject reply = load(request(fileName, 2, 0, 1, 4, "more", md5("datamore")), "cat $$filename");
    EXPECT_EQ(decoded(reply, "process_output"), "datamore");
    EXPECT_EQ(reply.value("bytes_written"), 4);
}

// A directory already under the upload's name makes file creation fail and leaves the processor
// with no name. A name of 256 'n' characters is one byte over the limit.
TEST_F(CommandsHandlerUploadTest, ABadNameNeverJamsTheUpload)
{
    const QString directory = name("dir");
    ASSERT_TRUE(QDir().mkpath(path(directory)));
    const QString longName = QString(256, 'n');

    const QByteArray created = decoded(load(request(directory, 1, 1, 0, 0, "a")), "error_output");
    EXPECT_TRUE(created.startsWith("Unable to load file: ")) << created.toStdString();
    EXPECT_TRUE(created.contains("cannot create the file: another file is there")) << created.toStdString();
    EXPECT_TRUE(access().uploadProcessor("load_image").fileName().isEmpty());
    EXPECT_EQ(load(request(longName, 1, 1, 0, 0, "a")),
              failureReply("Invalid file name '" + longName + "': longer than 255 bytes"));
    // Bytes, not characters: 128 two-byte letters are 256 bytes.
    const QString wide(128, QChar(0x044F));
    EXPECT_EQ(load(request(wide, 1, 1, 0, 0, "a")),
              failureReply("Invalid file name '" + wide + "': longer than 255 bytes"));

    // Every later request of the upload and its cancel still work.
    EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", ""}}));
    const QString fileName = name();
    ASSERT_EQ(load(request(fileName, 2, 2, 0, 0, "a")), written(1));
    EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", path(fileName)}}));
    // fileName is ASCII, so padding it to 255 characters gives a name of exactly 255 bytes, the
    // longest allowed; it completes in one part.
    const QString longest = QString(255 - fileName.size(), 'n') + fileName;
    EXPECT_EQ(load(request(longest, 1, 1, 0, 0, "a", md5("a"))).value("exit_code"), 0);
    EXPECT_TRUE(QDir(path(directory)).exists());
    QDir(path(directory)).removeRecursively();
}

// Each bad name is refused with the same message while a two-part upload is in progress: empty, .
// and .., names with a slash, an absolute path and one holding NUL. The processor keeps its name
// and the file still reads ab and two zero bytes, so the completing part still succeeds.
TEST_F(CommandsHandlerUploadTest, OnlyBareFileNamesAndTheUploadInProgressStaysUntouched)
{
    const QString fileName = name();
    ASSERT_EQ(load(request(fileName, 2, 4, 0, 0, "ab")), written(2));
    const QString outside = m_dir.filePath("outside");

    const QString names[] = {
        "", ".", "..", "/", "a/b", "../" + fileName, "/etc/passwd", outside, QString::fromLatin1("x\0y", 3)};
    for (const QString& bad : names) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(load(request(bad, 1, 1, 0, 0, "z")),
                  failureReply("Invalid file name '" + bad + "': a bare file name is expected"));
        EXPECT_EQ(access().uploadProcessor("load_image").fileName(), path(fileName));
    }
    EXPECT_FALSE(QFile::exists(outside));
    EXPECT_EQ(readFile(path(fileName)), QByteArray("ab\0\0", 4));
    EXPECT_EQ(load(request(fileName, 2, 4, 1, 2, "cd", md5("abcd"))).value("bytes_written"), 2);
}

// A part under a new name deletes the previous upload's file and starts over; the second upload
// writes only part 1, so it reads a zero byte and then b. Going back to the first name does the
// same in reverse, and with part 0 missing the processor reports the file as not received.
TEST_F(CommandsHandlerUploadTest, ANewNameDropsThePreviousUpload)
{
    const QString first = name("first");
    const QString second = name("second");
    ASSERT_EQ(load(request(first, 2, 2, 0, 0, "a")), written(1));
    ASSERT_EQ(load(request(second, 2, 2, 1, 1, "b")), written(1));
    EXPECT_FALSE(QFile::exists(path(first)));
    EXPECT_EQ(readFile(path(second)), QByteArray("\0b", 2));

    // Back to the first name: a new upload with every part missing.
    ASSERT_EQ(load(request(first, 2, 2, 1, 1, "b")), written(1));
    EXPECT_FALSE(QFile::exists(path(second)));
    EXPECT_FALSE(access().uploadProcessor("load_image").fileReceived());
}

// Three ways another file can occupy the upload's name before the upload starts. Each is refused
// with a message naming the path, the processor takes no name, and a cancel reports no file.
// Neither the target nor the file under the name is written.
TEST_F(CommandsHandlerUploadTest, AnUploadNeverTakesOverAFileItDidNotCreate)
{
    const QString fileName = name();
    // Beside the temporary directory, on its file system, so that a hard link can reach it.
    const QString target = QFileInfo(m_tmpPath).dir().filePath(name("outside"));
    const auto hardLink = [&target, this, &fileName] {
        return ::link(QFile::encodeName(target).constData(), QFile::encodeName(path(fileName)).constData()) == 0;
    };
    struct Case
    {
        const char* name;
        std::function<bool()> put;
    };
    const Case cases[] = {
        {"a symbolic link", [&target, this, &fileName] { return QFile::link(target, path(fileName)); }},
        {"a hard link to a file outside", hardLink},
        {"another program's file", [&target, this, &fileName] { return QFile::copy(target, path(fileName)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(writeFile(target, "secret"));
        QFile::remove(path(fileName));
        ASSERT_TRUE(c.put());

        const QByteArray message = decoded(load(request(fileName, 2, 10, 0, 0, "ab")), "error_output");
        EXPECT_TRUE(message.startsWith("Unable to load file: ")) << message.toStdString();
        EXPECT_TRUE(message.contains(path(fileName).toUtf8())) << message.toStdString();
        EXPECT_TRUE(message.contains("another file is there, which this upload did not create"))
            << message.toStdString();
        EXPECT_TRUE(access().uploadProcessor("load_image").fileName().isEmpty());
        EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", ""}}));
        EXPECT_EQ(readFile(target), "secret");
        EXPECT_EQ(readFile(path(fileName)), "secret");
    }
    QFile::remove(path(fileName));
    QFile::remove(target);
}

// A cancel with no upload returns an empty filename. With an upload it returns the full path and
// deletes the file, after which a second cancel finds nothing.
TEST_F(CommandsHandlerUploadTest, CancelDropsTheUpload)
{
    EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", ""}}));

    const QString fileName = name();
    ASSERT_EQ(load(request(fileName, 2, 4, 0, 0, "ab")), written(2));
    EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", path(fileName)}}));
    EXPECT_FALSE(QFile::exists(path(fileName)));
    EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", ""}}));
}

// handler(-1) makes every upload idle, so the idle check in the second case ends it at once. After
// the rename, the completing part is refused because the file at the name is not the one the
// service opened. Each way the upload then ends must log a warning and leave the other file
// unchanged. The loop rebuilds the handler on each pass, which the stopped case needs after
// destroying it.
TEST_F(CommandsHandlerUploadTest, AFilePutInPlaceOfTheUploadIsNeitherWrittenNorDeleted)
{
    const QString fileName = name();
    const QString replacement = m_dir.filePath("replacement");
    /// Written beside and renamed over the upload's name, as another program would.
    const auto replace = [this, &fileName, &replacement] {
        writeFile(replacement, "someone else's");
        return ::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path(fileName)).constData());
    };
    struct Case
    {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"cancelled", [this] { access().cancelFileUpload("load_image"); }},
        {"idle past its limit", [this] { access().removeIdleUploads(); }},
        {"stopped",
         [this] {
             m_access.reset();
             m_handler.reset();
         }},
        {"replaced by another upload", [this] { load(request(name("next.bin"), 2, 4, 0, 0, "ab")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler(-1); // every upload is past its limit
        ASSERT_EQ(load(request(fileName, 2, 4, 0, 0, "ab")), written(2));
        ASSERT_EQ(replace(), 0);
        testsupport::LogCapture capture;
        EXPECT_EQ(load(request(fileName, 2, 4, 1, 2, "cd", md5("abcd"))),
                  failureReply("File " + path(fileName) + " was replaced since the upload started"));
        c.end();
        EXPECT_EQ(readFile(path(fileName)), "someone else's");
        EXPECT_TRUE(capture.contains(SeverityLevel::Warning,
                                     "File " + path(fileName).toStdString()
                                         + " was replaced since the service opened it: it is left in place"));
        QFile::remove(path(fileName));
        QFile::remove(path(name("next.bin")));
    }

    // The upload's own command may put another file in its place: that one stays too.
    ASSERT_EQ(load(request(fileName, 1, 2, 0, 0, "ab", md5("ab")),
                   "printf new > $$filename.new && mv $$filename.new $$filename")
                  .value("exit_status"),
              "NormalExit");
    EXPECT_EQ(readFile(path(fileName)), "new");
    QFile::remove(path(fileName));
}

// The file is declared with size min(free/2, 8 GiB) and stays sparse, so creating it is quick but
// reading it for the digest is slow. With 3 GiB free the size is 1.5 GiB; below 2 GiB free, half
// is under 1 GiB and the test is skipped.
TEST_F(CommandsHandlerUploadTest, ACancelOrAnotherUploadEndsTheDigestInProgress)
{
    // Sparse, but its digest reads every byte: seconds at least, minutes on a slow machine.
    const qint64 freeSpace = QStorageInfo(m_tmpPath).bytesAvailable();
    const qint64 size = std::min<qint64>(freeSpace / 2, 8LL << 30);
    if (size < (1LL << 30)) {
        GTEST_SKIP() << "too little free space for a digest that outlasts a request: " << freeSpace << " bytes free in "
                     << m_tmpPath.toStdString() << " (-1: unknown), 2 GiB needed";
    }
    velkcore::FilePartsProcessor& processor = access().uploadProcessor("load_image");
    struct Case
    {
        const char* name;
        bool cancel;
        const char* reason;
    };
    const Case cases[] = {{"cancel", true, "the upload was cancelled"},
                          {"another upload", false, "another upload replaces the file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileName = name(c.name);
        QJsonObject first = request(fileName, 2, 0, 0, 0, "a");
        first["file_size"] = QString::number(size);
        ASSERT_EQ(load(first), written(1));
        QJsonObject last = request(fileName, 2, 0, 1, 1, "b", md5("ab"));
        // The completing part runs on another thread. Once that thread holds the processor's mutex
        // the digest is in progress, and a cancel or an upload under another name must interrupt
        // it.
        auto completing = std::async(std::launch::async, [this, &last] { return load(last); });
        ASSERT_TRUE(waitFor([&processor] { return testsupport::heldElsewhere(processor.mutex()); }));
        if (c.cancel) {
            EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", path(fileName)}}));
        } else {
            EXPECT_EQ(load(request(name("other"), 2, 1, 0, 0, "c")), written(1));
            // The other upload is cancelled as well, so the next case starts with no upload in
            // progress.
            EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", path(name("other"))}}));
        }
        const QJsonObject interrupted = completing.get();
        EXPECT_EQ(interrupted.value("exit_status"), "CrashExit");
        const QByteArray error = decoded(interrupted, "error_output");
        EXPECT_TRUE(error.startsWith("Unable to load file: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(QByteArray("the digest was interrupted: ") + c.reason)) << error.toStdString();
        EXPECT_FALSE(QFile::exists(path(fileName)));
    }
}

// The idle check runs every 15000 ms. An upload younger than its one-hour limit survives a manual
// check.
TEST_F(CommandsHandlerUploadTest, TheIdleCheckRemovesOnlyUploadsPastTheLimit)
{
    const QString fileName = name();
    handler(3600000);
    EXPECT_TRUE(access().tempFilesClearTimer().isActive());
    EXPECT_EQ(access().tempFilesClearTimer().interval(), 15000);
    ASSERT_EQ(load(request(fileName, 2, 4, 0, 0, "ab")), written(2));
    access().removeIdleUploads();
    EXPECT_TRUE(QFile::exists(path(fileName)));

    // Any limit below zero is passed at the first tick.
    handler(-1);
    ASSERT_EQ(load(request(fileName, 2, 4, 0, 0, "ab")), written(2));
    testsupport::LogCapture capture;
    access().tickTempFilesClearTimer(); // the timer's own signal reaches the check
    EXPECT_FALSE(QFile::exists(path(fileName)));
    EXPECT_TRUE(access().uploadProcessor("load_image").fileName().isEmpty());
    EXPECT_TRUE(capture.contains(SeverityLevel::Debug, "File " + path(fileName).toStdString()
                                                           + " was not fully received and has been removed by "
                                                             "timeout (-1 ms)"));
    access().removeIdleUploads(); // an idle processor is left alone
}

// The command waits for the release file, so the uploaded file stays in use while the idle check
// and a cancel run with every upload past its limit. Neither may delete the file. The cancel must
// answer within 10 seconds rather than wait for the command, and it still names the upload's path.
// Only when the command ends does the load request itself delete the file, after which a cancel
// finds no upload.
TEST_F(CommandsHandlerUploadTest, NeitherTheIdleCheckNorACancelTouchesTheFileOfARunningCommand)
{
    handler(-1); // every upload is past its limit
    const QString fileName = name();
    const QString started = m_dir.filePath("started");
    const QString release = m_dir.filePath("release");
    const QByteArray content(100000, 'q');
    const QString command =
        "touch " + started + "; while [ ! -e " + release + " ]; do sleep 0.01; done; cat $$filename";

    // fileName, content and command are captured by value because the lambda runs on another
    // thread while the test goes on.
    std::future<QJsonObject> upload = std::async(std::launch::async, [this, fileName, content, command] {
        return load(request(fileName, 1, content.size(), 0, 0, content, md5(content)), command);
    });
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }, std::chrono::seconds(20)));

    access().removeIdleUploads(); // returns at once, though the processor is busy
    EXPECT_TRUE(QFile::exists(path(fileName)));

    // Answered while the command runs, with the upload's path; the file stays for the command.
    std::future<QJsonObject> cancel =
        std::async(std::launch::async, [this] { return access().cancelFileUpload("load_image"); });
    EXPECT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the cancel waits";
    EXPECT_TRUE(QFile::exists(path(fileName)));
    QFile(release).open(QIODevice::WriteOnly);
    EXPECT_EQ(cancel.get(), (QJsonObject{{"filename", path(fileName)}}));

    const QJsonObject reply = upload.get();
    EXPECT_EQ(decoded(reply, "process_output"), content);
    EXPECT_EQ(reply.value("bytes_written"), content.size());
    // The command's request removed the file when the command ended.
    EXPECT_FALSE(QFile::exists(path(fileName)));
    EXPECT_EQ(access().cancelFileUpload("load_image"), (QJsonObject{{"filename", ""}}));
}

// While a command still reads the file of a finished upload, a new upload under the same name must
// wait: 200 ms after it is sent it is still pending. Once the command has printed old, the new
// part writes its three bytes and the file reads new.
TEST_F(CommandsHandlerUploadTest, ANewUploadWaitsForTheCommandOfTheLastOne)
{
    const QString fileName = name();
    const QString started = m_dir.filePath("started");
    const QString release = m_dir.filePath("release");
    const QString command =
        "touch " + started + "; while [ ! -e " + release + " ]; do sleep 0.01; done; cat $$filename";
    std::future<QJsonObject> upload = std::async(std::launch::async, [this, fileName, command] {
        return load(request(fileName, 1, 3, 0, 0, "old", md5("old")), command);
    });
    ASSERT_TRUE(waitFor([&started] { return QFile::exists(started); }, std::chrono::seconds(20)));

    // The same name again must not truncate the file under the command.
    std::future<QJsonObject> next =
        std::async(std::launch::async, [this, fileName] { return load(request(fileName, 2, 3, 0, 0, "new")); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    QFile(release).open(QIODevice::WriteOnly);
    EXPECT_EQ(decoded(upload.get(), "process_output"), "old");
    EXPECT_EQ(next.get(), written(3));
    EXPECT_EQ(readFile(path(fileName)), "new");
}
