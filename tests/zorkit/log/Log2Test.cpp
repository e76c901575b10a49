/*
 * Tests the logging setup: the LOG_* stream macros, the records testsupport::LogCapture sees, and
 * appkit::logger::Log2, which takes a settings file path and either installs its filter, sinks and
 * format or throws. The Boost.Log core is process-wide, so each test that builds a Log2 removes
 * all sinks and resets the filter afterwards for the tests that follow.
 */
#include "LogCapture.h"
#include "TestHelpers.h"
#include "log/Log2.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <thread>

using appkit::logger::SeverityLevel;
using testsupport::writeFile;

namespace {

QString writeIni(const QTemporaryDir& dir, const QByteArray& content)
{
    const QString path = dir.filePath("log.ini");
    writeFile(path, content);
    return path;
}

} // namespace

TEST(Log2, RecordsCarrySeverityMessageAndPlace)
{
    testsupport::LogCapture capture;
    // Mixes a number and a QString with a non-ASCII letter in one record; the capture expects them
    // joined as UTF-8 text.
    LOG_WARNING << "port " << 80 << " text " << QString::fromUtf8("\u0436");
    // The thread is joined before the checks, so the record from the other thread has already been
    // emitted.
    std::thread([] { LOG_ERROR << "from a worker"; }).join();

    EXPECT_TRUE(capture.contains(SeverityLevel::Warning, "port 80 text \u0436"));
    EXPECT_TRUE(capture.contains(SeverityLevel::Error, "from a worker"));
}

TEST(Log2, SettingsFileSetsFilterAndFormat)
{
    QTemporaryDir dir;
    const QString output = dir.filePath("out.log");
    // The filter keeps warning and above, so the info record is dropped and the fatal one kept.
    // %Channel% shows as "__default" for these records, and AutoFlush writes each record out.
    const QString ini = writeIni(dir, "[Core]\nFilter=\"%Severity% >= warning\"\n"
                                      "[Sinks.File]\nDestination=TextFile\nFileName=\""
                                          + output.toUtf8()
                                          + "\"\nAutoFlush=true\n"
                                            "Format=\"[%Severity%] %Channel% %File%:%Line% %Message%\"\n");
    {
        // The scope ends before the file is read, so log is destroyed first.
        appkit::logger::Log2 log(ini.toStdString());
        LOG_INFO << "dropped";
        LOG_FATAL << "kept";
    }
    boost::log::core::get()->remove_all_sinks();
    boost::log::core::get()->reset_filter();

    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_FALSE(text.contains("dropped"));
    EXPECT_TRUE(text.contains("[fatal] __default ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Log2Test.cpp:")) << text.toStdString();
    EXPECT_TRUE(text.contains(" kept")) << text.toStdString();
}

TEST(Log2, SampleSettingsFileLoads)
{
    EXPECT_NO_THROW(appkit::logger::Log2 log(VELK_SAMPLE_LOG_INI));
    boost::log::core::get()->remove_all_sinks();
    boost::log::core::get()->reset_filter();
}

TEST(Log2, MissingOrInvalidFileThrows)
{
    QTemporaryDir dir;
    // An absent file, an unknown severity name in Filter and an unknown sink Destination each make
    // the constructor throw.
    EXPECT_THROW(appkit::logger::Log2(dir.filePath("absent.ini").toStdString()), std::exception);
    const QString bad = writeIni(dir, "[Core]\nFilter=\"%Severity% >= nonsense\"\n");
    EXPECT_THROW(appkit::logger::Log2(bad.toStdString()), std::exception);
    const QString badSink = writeIni(dir, "[Sinks.X]\nDestination=Nowhere\n");
    EXPECT_THROW(appkit::logger::Log2(badSink.toStdString()), std::exception);
    // Refused, rather than waited on until someone writes into it.
    const QString fifo = dir.filePath("fifo.ini");
    ASSERT_TRUE(testsupport::makeFifo(fifo));
    // Stays empty if nothing is thrown, and the find below then reports that.
    std::string refusal;
    EXPECT_TRUE(testsupport::returnsWithoutAWriter(fifo, [&fifo, &refusal] {
        try {
            appkit::logger::Log2 log(fifo.toStdString());
        } catch (const std::exception& error) {
            refusal = error.what();
        }
    }));
    EXPECT_NE(refusal.find("not a regular file"), std::string::npos) << refusal;
    boost::log::core::get()->remove_all_sinks();
    boost::log::core::get()->reset_filter();
}
