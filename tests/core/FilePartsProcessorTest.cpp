/*
 * Tests of FilePartsProcessor, which assembles an upload from indexed parts written at byte
 * offsets into a file it creates with initFile(path, parts count, size). Each test works on one
 * fixture processor and a file in a fresh temporary directory; write() hands a part to
 * processFilePart and keeps its error text. The tests check that parts may come in any order and
 * that a repeated index counts once, that the MD5 digest always equals that of the bytes on disk,
 * and that bad indexes, failed writes and failed creates change nothing. They also check that a
 * file the processor did not create is never taken over, that clear and the destructor delete the
 * file, and that a digest stops when its interruption is stopped.
 */
#include "LogCapture.h"
#include "ScopedLimit.h"
#include "TestHelpers.h"
#include "core/FilePartsProcessor.h"
#include "core/FileUtility.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::md5;
using testsupport::readFile;
using testsupport::writeFile;
using velkcore::FilePartsProcessor;

namespace {

class FilePartsProcessorTest : public ::testing::Test
{
protected:
    // Clears m_error first, so a check after a call sees only the message of that call.
    bool write(const QByteArray& content, std::size_t index, std::uint64_t offset)
    {
        m_error.clear();
        return m_processor.processFilePart(content, index, offset, m_error);
    }

    QTemporaryDir m_dir;
    // Relies on m_dir being declared before m_path: members are initialised in declaration order.
    QString m_path = m_dir.filePath("image.bin");
    FilePartsProcessor m_processor;
    QString m_error;
};

} // namespace

TEST_F(FilePartsProcessorTest, AssemblesPartsInAnyOrderAndCountsARepeatOnce)
{
    EXPECT_FALSE(m_processor.lastUpdated().isValid());
    // Creates the file at its full size of 9 zero bytes and stamps lastUpdated, which was invalid
    // before any upload.
    m_processor.initFile(m_path, 3, 9);
    EXPECT_EQ(m_processor.fileName(), m_path);
    EXPECT_TRUE(m_processor.lastUpdated().isValid());
    EXPECT_EQ(readFile(m_path), QByteArray(9, '\0'));

    ASSERT_TRUE(write("ccc", 2, 6));
    ASSERT_TRUE(write("xxx", 0, 0));
    // Distinct indices are counted: after 2, 0 and 2 again only two of the three are in, so the
    // upload completes only with index 1.
    ASSERT_TRUE(write("xxx", 2, 6)); // sent again: its later bytes stay, it counts once
    EXPECT_FALSE(m_processor.fileReceived());
    ASSERT_TRUE(write("aaa", 0, 0));
    EXPECT_FALSE(m_processor.fileReceived());
    ASSERT_TRUE(write("bbb", 1, 3));
    EXPECT_TRUE(m_processor.fileReceived());

    EXPECT_EQ(readFile(m_path), "aaabbbxxx");
    EXPECT_EQ(m_processor.fileChecksum(), md5("aaabbbxxx"));
}

TEST_F(FilePartsProcessorTest, TheDigestCoversEveryByteOnDisk)
{
    m_processor.initFile(m_path, 1, 6); // larger than the part: zeros stay
    ASSERT_TRUE(write("ab", 0, 1));
    EXPECT_EQ(m_processor.fileChecksum(), md5(QByteArray("\0ab\0\0\0", 6)));

    m_processor.initFile(m_path, 2, 0); // smaller: the parts extend the file
    ASSERT_TRUE(write("data", 0, 0));
    ASSERT_TRUE(write("more", 1, 4));
    EXPECT_EQ(m_processor.fileChecksum(), md5("datamore"));

    // Larger than one read of the digest.
    const QByteArray big(200001, 'z');
    m_processor.initFile(m_path, 1, 0);
    ASSERT_TRUE(write(big, 0, 0));
    EXPECT_EQ(m_processor.fileChecksum(), md5(big));
}

// Parts written front to back are hashed as they come; any other order falls back to reading the
// file. Either way the digest is that of the bytes on disk, also when asked for more than once.
TEST_F(FilePartsProcessorTest, TheDigestIsTheFilesWhateverTheOrderOfTheParts)
{
    struct Write
    {
        std::uint64_t offset;
        QByteArray content;
        bool checkAfter = false;
    };
    // Every byte depends on its position, so a part hashed at the wrong offset or twice would
    // change the digest; eight parts make 24 MiB.
    QByteArray large(3 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 31 + i / 4096);
    }
    std::vector<Write> manyLarge;
    for (std::uint64_t i = 0; i < 8; ++i) { // more than the hashing thread may have waiting
        manyLarge.push_back({i * large.size(), large});
    }
    struct Case
    {
        const char* name;
        std::uint64_t size;
        std::vector<Write> writes;
    };
    // Sizes smaller than the parts let them extend the file; a later write over hashed bytes, or a
    // part before the next expected offset, has to end in a digest of the file as it is.
    const Case cases[] = {
        {"in order, filling the size", 6, {{0, "abc"}, {3, "def"}}},
        {"in order, zeros after them", 10, {{0, "abc"}, {3, "def"}}},
        {"in order, past the size", 2, {{0, "abc"}, {3, "def"}}},
        {"empty parts anywhere", 4, {{0, ""}, {9, ""}, {0, "ab"}, {7, ""}, {2, "cd"}}},
        {"out of order", 6, {{3, "def"}, {0, "abc"}}},
        {"a gap filled later", 9, {{0, "abc"}, {6, "ghi"}, {3, "def"}}},
        {"a hashed part sent again with other bytes", 6, {{0, "abc"}, {3, "def"}, {0, "xyz"}}},
        {"asked midway, then more parts", 6, {{0, "abc", true}, {3, "def", true}, {6, "g", true}}},
        {"asked midway, then a part over it", 6, {{0, "abc", true}, {1, "Z"}}},
        {"many large parts in order", 0, manyLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new upload on the same path, which the processor itself created in
        // the case before.
        m_processor.initFile(m_path, c.writes.size(), c.size);
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            ASSERT_TRUE(write(c.writes[i].content, i, c.writes[i].offset)) << m_error.toStdString();
            if (c.writes[i].checkAfter) {
                EXPECT_EQ(m_processor.fileChecksum(), md5(readFile(m_path))) << "after write " << i;
            }
        }
        // Asked twice, so that a digest taken once and a repeated one must agree.
        EXPECT_EQ(m_processor.fileChecksum(), md5(readFile(m_path)));
        EXPECT_EQ(m_processor.fileChecksum(), md5(readFile(m_path)));
    }
}

TEST_F(FilePartsProcessorTest, RejectsAPartIndexAtOrPastTheCount)
{
    // With zero parts nothing is missing, so the upload counts as received at once, and every
    // index is out of range.
    m_processor.initFile(m_path, 0, 4);
    EXPECT_TRUE(m_processor.fileReceived()); // no parts: nothing missing
    EXPECT_FALSE(write("a", 0, 0));
    EXPECT_EQ(m_error, "Index of file part (0) exceeds parts count (0)");

    m_processor.initFile(m_path, 3, 4);
    const QDateTime started = m_processor.lastUpdated();
    EXPECT_FALSE(write("a", 3, 0));
    EXPECT_EQ(m_error, "Index of file part (3) exceeds parts count (3)");
    // A rejected part touches neither the time of the last update nor the file's zeros.
    EXPECT_EQ(m_processor.lastUpdated(), started);
    EXPECT_EQ(readFile(m_path), QByteArray(4, '\0'));
}

TEST_F(FilePartsProcessorTest, FailedWritesNameTheirCauseAndMarkNothing)
{
    m_processor.initFile(m_path, 2, 0);
    // 2^63 is one past the largest signed 64-bit file offset, so the seek fails.
    EXPECT_FALSE(write("a", 0, 9223372036854775808ULL));
    EXPECT_TRUE(m_error.startsWith("Cannot seek to position 9223372036854775808 within file: "))
        << m_error.toStdString();

    // The upload's name swapped for a link: never followed, the target stays untouched.
    const QString target = m_dir.filePath("target");
    writeFile(target, "secret");
    QFile::remove(m_path);
    ASSERT_TRUE(QFile::link(target, m_path));
    // After the name is swapped for a link, the write refuses to open it, and the upload stays
    // incomplete.
    EXPECT_FALSE(write("a", 0, 0));
    EXPECT_EQ(m_error, "Failed to open file " + m_path);
    EXPECT_EQ(readFile(target), "secret");
    EXPECT_FALSE(m_processor.fileReceived());

    // Past the largest file this process may write.
    ASSERT_TRUE(QFile::remove(m_path));
    m_processor.initFile(m_path, 2, 0);
    // A limit of 1000 bytes: writing 2 bytes at offset 999 would end at byte 1001.
    testsupport::ScopedLimit small(RLIMIT_FSIZE, 1000);
    ASSERT_TRUE(small.applied());
    EXPECT_FALSE(write("ab", 1, 999));
    // Kept because the writes below overwrite m_error.
    const QString firstError = m_error;
    // A part that fails halfway over bytes hashed already: what did reach the file counts.
    m_processor.initFile(m_path, 2, 0);
    // 998 bytes at offset 0 fit under the limit and are hashed as they come; "bcde" at 997 can
    // write only bytes 997 to 999, giving 997 'a' followed by "bcd".
    const bool hashed = write(QByteArray(998, 'a'), 0, 0);
    const bool halfWritten = write("bcde", 1, 997);
    // Lifted before the checks, so that reading the file and computing the digest are not held to
    // the limit.
    small.lift();
    EXPECT_EQ(firstError, "Error occurred during writing: File too large");
    EXPECT_FALSE(m_processor.fileReceived());
    EXPECT_TRUE(hashed);
    EXPECT_FALSE(halfWritten);
    EXPECT_EQ(readFile(m_path), QByteArray(997, 'a') + "bcd");
    EXPECT_EQ(m_processor.fileChecksum(), md5(QByteArray(997, 'a') + "bcd"));
}

TEST_F(FilePartsProcessorTest, AFailedCreateLeavesTheProcessorAsItWas)
{
    m_processor.initFile(m_path, 2, 4);
    const QDateTime started = m_processor.lastUpdated();
    const QString fifo = m_dir.filePath("fifo");
    // Opening a FIFO for writing would block until a reader appears; the case proves that creation
    // does not wait.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkdir(m_dir.filePath("dir")));
    const char* otherFile = "cannot create the file: another file is there, which this upload did not create";

    struct Case
    {
        const char* name;
        QString path;
        std::uint64_t size;
        const char* reason;
        bool existedBefore;
    };
    // Objects that already exist must be left in place; the two new paths must not appear at all.
    // 256 characters is longer than the name a Linux file system usually allows.
    const Case cases[] = {
        {"a directory", m_dir.filePath("dir"), 1, otherFile, true},
        {"a FIFO, without waiting for a reader", fifo, 1, otherFile, true},
        {"a device", "/dev/null", 1, otherFile, true},
        {"a name too long", m_dir.filePath(QString(256, 'n')), 1, "cannot create the file: File name too long", false},
        {"a size past the largest file", m_dir.filePath("huge"), 9223372036854775808ULL, "cannot size the file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            m_processor.initFile(c.path, 1, c.size);
            ADD_FAILURE() << "created";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
        // A failed initFile keeps the previous upload: its name and its time stamp.
        EXPECT_EQ(m_processor.fileName(), m_path);
        EXPECT_EQ(m_processor.lastUpdated(), started);
        EXPECT_EQ(QFileInfo::exists(c.path), c.existedBefore);
    }
    // The earlier upload still takes parts; it is incomplete because index 0 never came.
    ASSERT_TRUE(write("ab", 1, 2));
    EXPECT_FALSE(m_processor.fileReceived());
}

TEST_F(FilePartsProcessorTest, NeverTakesOverAFileItDidNotCreate)
{
    const QString target = m_dir.filePath("target");
    struct Case
    {
        const char* name;
        std::function<bool()> put;
    };
    // A symbolic link, a hard link and a plain copy each put at the upload's name an object that
    // initFile did not create, and each must be refused.
    const Case cases[] = {
        {"a symbolic link", [this, &target] { return QFile::link(target, m_path); }},
        {"a hard link to a file elsewhere",
         [this, &target] {
             return ::link(QFile::encodeName(target).constData(), QFile::encodeName(m_path).constData()) == 0;
         }},
        {"another program's file", [this] { return QFile::copy(m_dir.filePath("target"), m_path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target, "secret");
        QFile::remove(m_path);
        ASSERT_TRUE(c.put());
        const QFileInfo before(m_path);
        try {
            m_processor.initFile(m_path, 1, 4);
            ADD_FAILURE() << "took the file over";
        } catch (const std::exception& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(m_path.toStdString()), std::string::npos) << what;
            EXPECT_NE(what.find("another file is there, which this upload did not create"), std::string::npos) << what;
        }
        // No upload is started, so the fixture's processor, which had none in this test, still
        // names no file.
        EXPECT_TRUE(m_processor.fileName().isEmpty()); // no upload started
        EXPECT_EQ(readFile(target), "secret");
        EXPECT_EQ(readFile(m_path), "secret");
        // With no upload, clear(true) must leave the foreign object and its kind of link as they
        // were.
        m_processor.clear(true);
        const QFileInfo after(m_path);
        EXPECT_TRUE(after.exists());
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
    }
}

TEST_F(FilePartsProcessorTest, ClearAndDestructionDeleteTheFile)
{
    m_processor.initFile(m_path, 1, 1);
    // clear(false) forgets the upload and resets its time stamp but keeps the file on disk.
    m_processor.clear(false);
    EXPECT_TRUE(QFile::exists(m_path));
    EXPECT_TRUE(m_processor.fileName().isEmpty());
    EXPECT_FALSE(m_processor.lastUpdated().isValid());
    ASSERT_TRUE(QFile::remove(m_path)); // no longer the processor's: it would not take it over

    m_processor.initFile(m_path, 1, 1);
    m_processor.clear(true);
    EXPECT_FALSE(QFile::exists(m_path));
    EXPECT_EQ(m_processor.fileChecksum(), md5("")); // nothing to open: empty input

    {
        FilePartsProcessor processor;
        processor.initFile(m_path, 1, 1);
    }
    EXPECT_FALSE(QFile::exists(m_path));
}

TEST_F(FilePartsProcessorTest, ANameThatHoldsNothingRemovableIsDroppedAllTheSame)
{
    m_processor.initFile(m_path, 1, 1);
    // Moved away rather than deleted: the directory cannot then take the file's inode number.
    ASSERT_TRUE(QFile::rename(m_path, m_dir.filePath("moved")));
    // A directory now holds the name. clear(true) finds that it is not the file that was opened,
    // logs a warning, leaves it and drops the upload without throwing.
    ASSERT_TRUE(QDir().mkdir(m_path)); // put there meanwhile
    testsupport::LogCapture capture;
    EXPECT_NO_THROW(m_processor.clear(true));
    EXPECT_TRUE(m_processor.fileName().isEmpty());
    EXPECT_FALSE(m_processor.lastUpdated().isValid());
    EXPECT_TRUE(QDir(m_path).exists());
    EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning,
                                 "File " + m_path.toStdString()
                                     + " was replaced since the service opened it: it is left in place"));
}

TEST_F(FilePartsProcessorTest, RemovalErrorsPropagateFromClearButNotFromTheDestructor)
{
    auto processor = std::make_unique<FilePartsProcessor>();
    processor->initFile(m_path, 1, 1);
    // An immutable file cannot be removed, so clear throws and keeps the name for a later try,
    // while the destructor swallows the failure.
    if (!testsupport::setImmutable(m_path, true)) {
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }
    EXPECT_THROW(processor->clear(true), std::exception);
    EXPECT_EQ(processor->fileName(), m_path); // kept for another try
    EXPECT_NO_THROW(processor.reset());
    EXPECT_TRUE(QFile::exists(m_path));
    // Lifts the flag so that the temporary directory can be deleted.
    testsupport::setImmutable(m_path, false);
}

TEST_F(FilePartsProcessorTest, TheDigestEndsWhenAskedToStop)
{
    // Three reads of zeros: the first digest runs to its end, and once the interruption is stopped
    // the next digest throws.
    m_processor.initFile(m_path, 1, 3 * velkcore::checksumReadSize);
    EXPECT_EQ(m_processor.fileChecksum(), md5(QByteArray(3 * velkcore::checksumReadSize, '\0')));
    m_processor.interruption().stop();
    try {
        m_processor.fileChecksum();
        ADD_FAILURE() << "not stopped";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("the digest was interrupted: the service is stopping"),
                  std::string::npos)
            << error.what();
    }
}
