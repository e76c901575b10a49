/*
 * Exercises the processor that serves one file in bounded parts. Opening a file records its name,
 * size and MD5 digest, getPart reads a byte range, and close deletes the file. The fixture keeps
 * one processor, a scratch directory and an error string that each part call clears first. The
 * tests cover reads at and past the end of the file, and files that cannot be opened, which leave
 * the previous file served. They also check that files outside the temporary directories, or files
 * renamed over the served one, are never deleted, and that an open interrupted during its digest,
 * under the processor's mutex, leaves the file closed.
 */
#include "LogCapture.h"
#include "TestHelpers.h"
#include "velk-controller/FileUploadProcessor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::md5;
using testsupport::writeFile;
using velkcontroller::FileUploadProcessor;

namespace {

class FileUploadProcessorTest : public ::testing::Test
{
protected:
    // The error is cleared before each read, so an error left by open or by an earlier read is
    // never taken for one from this read.
    QByteArray part(std::uint64_t offset, std::uint64_t length)
    {
        m_error.clear();
        return m_processor.getPart(offset, length, m_error);
    }

    // Declared before m_path so that it is constructed first: m_path's initialiser calls filePath
    // on it.
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath("logs.tar");
    // Declared after m_dir, so it is destroyed first, while the directory holding the file it may
    // delete still exists.
    FileUploadProcessor m_processor;
    QString m_error;
};

/// How many descriptors of this process are open on the file at path.
int descriptorsOpenOn(const QString& path)
{
    // The canonical path resolves links, as readlink reports them. It is empty for a file that no
    // longer exists, and the isEmpty test then keeps the count at zero.
    const QByteArray target = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    int count = 0;
    for (const QString& entry :
         QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char link[4096];
        const QByteArray name = QFile::encodeName("/proc/self/fd/" + entry);
        // readlink writes no terminating null, so only length bytes are compared. It returns -1 if
        // the descriptor closed after the listing, and that entry is skipped.
        const ssize_t length = ::readlink(name.constData(), link, sizeof(link));
        count += !target.isEmpty() && length > 0 && QByteArray(link, static_cast<int>(length)) == target ? 1 : 0;
    }
    return count;
}

} // namespace

TEST_F(FileUploadProcessorTest, ServesAnyPartOfTheOpenedFile)
{
    const QByteArray content = "0123456789";
    writeFile(m_path, content);
    ASSERT_TRUE(m_processor.open(m_path, m_error)) << m_error.toStdString();
    EXPECT_TRUE(m_processor.isOpened());
    EXPECT_EQ(m_processor.fileName(), m_path);
    EXPECT_EQ(m_processor.fileSize(), 10u);
    EXPECT_EQ(m_processor.checksum(), md5(content));

    struct Case
    {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
        QByteArray expected;
    };
    // A length past the end is cut to what remains: offset 8 with length 1000 on ten bytes gives
    // "89". An offset at or past the end, or a zero length, gives an empty part without error.
    const Case cases[] = {
        {"start", 0, 4, "0123"},
        {"middle", 4, 3, "456"},
        {"end", 7, 3, "789"},
        {"longer than what remains", 8, 1000, "89"},
        {"huge length", 0, UINT64_MAX, content},
        {"at the end", 10, 5, ""},
        {"past the end", 500, 5, ""},
        {"nothing asked", 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(part(c.offset, c.length), c.expected);
        EXPECT_TRUE(m_error.isEmpty()) << m_error.toStdString();
    }
}

TEST_F(FileUploadProcessorTest, APartIsBounded)
{
    // The resize makes a zero-filled file 10 bytes longer than the cap. An unbounded read from 0
    // stops at the cap, and the next read, from the cap, gets the last 10 bytes.
    constexpr std::uint64_t size = FileUploadProcessor::maxPartLength + 10;
    {
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(static_cast<qint64>(size)));
    }
    ASSERT_TRUE(m_processor.open(m_path, m_error));
    EXPECT_EQ(static_cast<std::uint64_t>(part(0, UINT64_MAX).size()), FileUploadProcessor::maxPartLength);
    EXPECT_EQ(part(FileUploadProcessor::maxPartLength, UINT64_MAX).size(), 10);
}

TEST_F(FileUploadProcessorTest, FilesThatCannotBeServed)
{
    const QString missing = m_dir.filePath("missing");
    EXPECT_FALSE(m_processor.open(missing, m_error));
    // The reason after the colon is the system's text for the failed open.
    EXPECT_EQ(m_error, "Cannot open file " + missing + ": No such file or directory");
    EXPECT_TRUE(m_processor.fileName().isEmpty());

    // An empty file: the digest of the file served before must not come back with it.
    writeFile(m_path, "previous");
    ASSERT_TRUE(m_processor.open(m_path, m_error));
    const QString empty = m_dir.filePath("empty");
    writeFile(empty, "");
    m_error.clear();
    // After this failed open, the test expects no digest and an empty read that sets no error.
    EXPECT_FALSE(m_processor.open(empty, m_error));
    EXPECT_EQ(m_error, "File " + empty + ": is empty");
    EXPECT_TRUE(m_processor.checksum().isEmpty());
    EXPECT_EQ(part(0, 10), "");
    EXPECT_TRUE(m_error.isEmpty());
}

TEST_F(FileUploadProcessorTest, AFileThatCannotBeServedLeavesTheDownloadAsItWas)
{
    writeFile(m_path, "served");
    ASSERT_TRUE(m_processor.open(m_path, m_error));
    const QString fifo = m_dir.filePath("fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, so an open that waited
    // would hang this test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    struct Case
    {
        const char* name;
        QString path;
        QString reason;
    };
    // 256 characters exceed the usual 255-byte limit on one name, and 3000 repetitions of "/n"
    // make a path over 6000 characters. Every case must fail with the served file's name, digest
    // and content unchanged.
    const Case cases[] = {
        {"a directory", m_dir.path(), "Not a regular file"},
        {"a FIFO, without waiting for a writer", fifo, "Not a regular file"},
        {"a device", "/dev/zero", "Not a regular file"},
        {"a name too long", m_dir.filePath(QString(256, 'n')), "File name too long"},
        {"a path too long", m_dir.path() + QString("/n").repeated(3000), "File name too long"},
        {"a path through a file", m_path + "/below", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_error.clear();
        EXPECT_FALSE(m_processor.open(c.path, m_error));
        EXPECT_EQ(m_error, "Cannot open file " + c.path + ": " + c.reason);
        EXPECT_EQ(m_processor.fileName(), m_path);
        EXPECT_EQ(m_processor.checksum(), md5("served"));
        EXPECT_EQ(part(0, 100), "served");
    }
    // None of the refused opens deleted the file that stayed served.
    EXPECT_TRUE(QFile::exists(m_path));
}

TEST_F(FileUploadProcessorTest, NeverDeletesAFileOutsideTheTemporaryDirectories)
{
    const QString outsideRoot = testsupport::directoryOutsideTemporaryOnes();
    if (outsideRoot.isEmpty()) {
        GTEST_SKIP() << "no writable directory lies outside the temporary directories";
    }
    QTemporaryDir outside(outsideRoot + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid()) << outside.errorString().toStdString();
    const QString kept = outside.filePath("system.conf");
    writeFile(kept, "precious");
    // A link inside the temporary directory that points outside it. It must be kept like the
    // direct path, so the location is judged by the file the link reaches, not by the link itself.
    ASSERT_TRUE(QFile::link(kept, m_dir.filePath("link")));

    for (const QString& path : {kept, m_dir.filePath("link")}) {
        SCOPED_TRACE(path.toStdString());
        // A fresh capture each round ties the warning checked below to this path.
        testsupport::LogCapture capture;
        ASSERT_TRUE(m_processor.open(path, m_error));
        EXPECT_EQ(part(0, 100), "precious");
        m_processor.close();
        EXPECT_EQ(testsupport::readFile(kept), "precious");
        EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning,
                                     "File " + path.toStdString()
                                         + " lies outside the temporary directories: it is served but not deleted"));
    }
    // Nor when it is replaced.
    ASSERT_TRUE(m_processor.open(kept, m_error));
    // Opening another file ends serving the kept one, and that must not delete it either.
    writeFile(m_path, "next");
    ASSERT_TRUE(m_processor.open(m_path, m_error));
    EXPECT_EQ(testsupport::readFile(kept), "precious");
}

TEST_F(FileUploadProcessorTest, NoPartWithoutAnOpenFile)
{
    // With nothing ever opened the file name is empty, so the message ends with "file ".
    EXPECT_EQ(part(5, 1), "");
    EXPECT_EQ(m_error, "Cannot seek to position 5 in file ");

    writeFile(m_path, "data");
    ASSERT_TRUE(m_processor.open(m_path, m_error));
    // 2^63 is one past the largest signed 64-bit value, so it cannot be a seek position. The
    // message prints it unsigned.
    EXPECT_EQ(part(9223372036854775808ULL, 1), "");
    EXPECT_EQ(m_error, "Cannot seek to position 9223372036854775808 in file " + m_path);

    // After close the name is kept, so the failed seek still names the file.
    m_processor.close();
    EXPECT_EQ(part(0, 1), "");
    EXPECT_EQ(m_error, "Cannot seek to position 0 in file " + m_path);
}

TEST_F(FileUploadProcessorTest, CloseDeletesTheServedFileOnceAndKeepsItsName)
{
    m_processor.close(); // nothing ever opened: nothing to delete
    EXPECT_TRUE(m_processor.fileName().isEmpty());

    writeFile(m_path, "data");
    ASSERT_TRUE(m_processor.open(m_path, m_error));
    m_processor.close();
    EXPECT_FALSE(m_processor.isOpened());
    EXPECT_FALSE(QFile::exists(m_path));
    EXPECT_EQ(m_processor.fileName(), m_path);
    EXPECT_TRUE(m_processor.checksum().isEmpty());
    EXPECT_EQ(m_processor.fileSize(), 0u);

    // Someone else's file at the name since: neither a second close nor the destructor deletes it,
    // and the name served stays the one named.
    writeFile(m_path, "someone else's");
    EXPECT_NO_THROW(m_processor.close());
    EXPECT_EQ(testsupport::readFile(m_path), "someone else's");
    EXPECT_EQ(m_processor.fileName(), m_path);
    EXPECT_EQ(m_processor.fileSize(), 0u);
    const QString other = m_dir.filePath("other");
    {
        // This processor is destroyed after its file was replaced: the destructor must not delete
        // the new content.
        FileUploadProcessor processor;
        writeFile(other, "data");
        ASSERT_TRUE(processor.open(other, m_error));
        processor.close();
        writeFile(other, "someone else's");
    }
    EXPECT_EQ(testsupport::readFile(other), "someone else's");

    {
        // Destroyed without a close, the processor still deletes the file it opened.
        FileUploadProcessor processor;
        ASSERT_TRUE(processor.open(other, m_error));
    }
    EXPECT_FALSE(QFile::exists(other));
}

TEST_F(FileUploadProcessorTest, AFilePutInPlaceOfTheServedOneIsNeverDeleted)
{
    const QString next = m_dir.filePath("next");
    using Processor = std::optional<FileUploadProcessor>;
    struct Case
    {
        const char* name;
        std::function<void(Processor&)> end;
    };
    const Case cases[] = {
        {"closed", [](Processor& processor) { processor->close(); }},
        {"replaced by another file",
         [this, &next](Processor& processor) {
             writeFile(next, "next");
             ASSERT_TRUE(processor->open(next, m_error));
         }},
        {"destroyed, as at the stop", [](Processor& processor) { processor.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        Processor processor;
        processor.emplace();
        writeFile(m_path, "served");
        ASSERT_TRUE(processor->open(m_path, m_error));
        // Written beside and renamed over the served name, as editors and package managers do.
        const QString replacement = m_dir.filePath("replacement");
        writeFile(replacement, "someone else's");
        // The rename puts another file under the served name while the processor still holds the
        // original. Each way of ending below must see that the name now points elsewhere and only
        // warn.
        ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(m_path).constData()), 0);

        // Ends the serving by close, by opening another file, or by destruction.
        c.end(processor);
        EXPECT_EQ(testsupport::readFile(m_path), "someone else's");
        EXPECT_TRUE(capture.contains(appkit::logger::SeverityLevel::Warning,
                                     "File " + m_path.toStdString()
                                         + " was replaced since the service opened it: it is left in place"));
    }
}

TEST_F(FileUploadProcessorTest, AnInterruptedOpenLeavesTheFileClosedForItsInterrupterToDelete)
{
    {
        // Sparse, but its digest reads every byte: far longer than the interruption takes.
        QFile file(m_path);
        // 64LL << 30 is 64 GiB. The file is sparse, but the digest reads every byte, which gives
        // the interruption time to land.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(64LL << 30));
    }
    // The open runs on another thread under the processor's mutex. An interruption surfaces as an
    // exception whose text is returned; a normal return yields a text that fails the check below.
    auto opening = std::async(std::launch::async, [this] {
        const std::lock_guard<std::mutex> lock(m_processor.mutex());
        QString error;
        try {
            m_processor.open(m_path, error);
        } catch (const std::exception& interrupted) {
            return std::string(interrupted.what());
        }
        return "not interrupted: " + error.toStdString();
    });
    // The open holds the file from before its digest starts (the interruption comes in any case,
    // so that the digest never runs to its end).
    EXPECT_TRUE(testsupport::waitFor([this] { return descriptorsOpenOn(m_path) > 0; }));
    // interruptAndLock interrupts the thread holding the mutex and returns with that mutex locked,
    // held until the test ends.
    const std::unique_lock<std::mutex> lock =
        m_processor.interruption().interruptAndLock(m_processor.mutex(), "the download was cancelled");
    // Waits for the interrupted open to return its outcome.
    const std::string outcome = opening.get();
    EXPECT_NE(outcome.find("the digest was interrupted: the download was cancelled"), std::string::npos) << outcome;

    // The interrupted open let go of its descriptor and left nothing opened, yet kept the name for
    // the close below.
    EXPECT_EQ(descriptorsOpenOn(m_path), 0);
    EXPECT_FALSE(m_processor.isOpened());
    EXPECT_EQ(part(0, 1), "");
    EXPECT_EQ(m_error, "Cannot seek to position 0 in file " + m_path);
    // close deletes the file the interrupted open left behind.
    m_processor.close();
    EXPECT_FALSE(QFile::exists(m_path));
}
