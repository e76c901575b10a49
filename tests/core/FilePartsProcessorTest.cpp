#include "TestHelpers.h"
#include "core/FilePartsProcessor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using velkcore::FilePartsProcessor;
using testsupport::md5;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

class FilePartsProcessorTest : public ::testing::Test
{
protected:
    bool write(const QByteArray& content, std::size_t index, std::uint64_t offset)
    {
        m_error.clear();
        return m_processor.processFilePart(content, index, offset, m_error);
    }

    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath("image.bin");
    FilePartsProcessor m_processor;
    QString m_error;
};

} // namespace

TEST_F(FilePartsProcessorTest, AssemblesPartsInAnyOrderAndCountsARepeatOnce)
{
    EXPECT_FALSE(m_processor.lastUpdated().isValid());
    m_processor.initFile(m_path, 3, 9);
    EXPECT_EQ(m_processor.fileName(), m_path);
    EXPECT_TRUE(m_processor.lastUpdated().isValid());
    EXPECT_EQ(readFile(m_path), QByteArray(9, '\0'));

    ASSERT_TRUE(write("ccc", 2, 6));
    ASSERT_TRUE(write("xxx", 0, 0));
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

TEST_F(FilePartsProcessorTest, RejectsAPartIndexAtOrPastTheCount)
{
    m_processor.initFile(m_path, 0, 4);
    EXPECT_TRUE(m_processor.fileReceived()); // no parts: nothing missing
    EXPECT_FALSE(write("a", 0, 0));
    EXPECT_EQ(m_error, "Index of file part (0) exceeds parts count (0)");

    m_processor.initFile(m_path, 3, 4);
    const QDateTime started = m_processor.lastUpdated();
    EXPECT_FALSE(write("a", 3, 0));
    EXPECT_EQ(m_error, "Index of file part (3) exceeds parts count (3)");
    EXPECT_EQ(m_processor.lastUpdated(), started);
    EXPECT_EQ(readFile(m_path), QByteArray(4, '\0'));
}

TEST_F(FilePartsProcessorTest, FailedWritesNameTheirCauseAndMarkNothing)
{
    m_processor.initFile(m_path, 2, 0);
    EXPECT_FALSE(write("a", 0, 9223372036854775808ULL));
    EXPECT_TRUE(m_error.startsWith("Cannot seek to position 9223372036854775808 within file: "))
        << m_error.toStdString();

    // The upload's name swapped for a link: never followed, the target stays untouched.
    const QString target = m_dir.filePath("target");
    writeFile(target, "secret");
    QFile::remove(m_path);
    ASSERT_TRUE(QFile::link(target, m_path));
    EXPECT_FALSE(write("a", 0, 0));
    EXPECT_EQ(m_error, "Failed to open file " + m_path);
    EXPECT_EQ(readFile(target), "secret");
    EXPECT_FALSE(m_processor.fileReceived());

    // A device that accepts no byte.
    EXPECT_THROW(m_processor.initFile("/dev/full", 1, 4), std::exception); // cannot be sized
    EXPECT_EQ(m_processor.fileName(), "/dev/full");
    EXPECT_FALSE(m_processor.lastUpdated().isValid());
    EXPECT_FALSE(write("a", 0, 0));
    EXPECT_EQ(m_error, "Error occurred during writing: No space left on device");
    EXPECT_FALSE(m_processor.fileReceived());
    m_processor.clear(false);
}

TEST_F(FilePartsProcessorTest, NeverCreatesThroughALink)
{
    const QString target = m_dir.filePath("target");
    writeFile(target, "secret");
    ASSERT_TRUE(QFile::link(target, m_path));
    try {
        m_processor.initFile(m_path, 1, 4);
        ADD_FAILURE() << "created through a link";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("cannot create the file"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(target), "secret");
    EXPECT_EQ(m_processor.fileName(), m_path); // the upload exists, with no valid time
    EXPECT_FALSE(m_processor.lastUpdated().isValid());

    m_processor.clear(true); // removes the link, not its target
    EXPECT_FALSE(QFileInfo(m_path).isSymLink());
    EXPECT_EQ(readFile(target), "secret");
}

TEST_F(FilePartsProcessorTest, ClearAndDestructionDeleteTheFile)
{
    m_processor.initFile(m_path, 1, 1);
    m_processor.clear(false);
    EXPECT_TRUE(QFile::exists(m_path));
    EXPECT_TRUE(m_processor.fileName().isEmpty());
    EXPECT_FALSE(m_processor.lastUpdated().isValid());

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

TEST_F(FilePartsProcessorTest, RemovalErrorsPropagateFromClearButNotFromTheDestructor)
{
    const QString directory = m_dir.filePath("dir");
    ASSERT_TRUE(QDir().mkdir(directory));
    auto processor = std::make_unique<FilePartsProcessor>();
    EXPECT_THROW(processor->initFile(directory, 1, 1), std::exception);

    EXPECT_THROW(processor->clear(true), std::exception);
    EXPECT_EQ(processor->fileName(), directory); // kept for another try
    EXPECT_NO_THROW(processor.reset());
    EXPECT_TRUE(QDir(directory).exists());
}
