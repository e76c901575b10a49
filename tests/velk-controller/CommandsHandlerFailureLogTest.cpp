/*
 * Checks that every failure reply from the upload, download and command paths is logged as exactly
 * one Warning record. That record equals the reply's error message with line breaks and escape
 * characters written out as text. An overlong message is logged only up to 8192 characters,
 * followed by a count of what was left out, while the reply keeps it whole. Each request is a
 * lambda, so it runs inside its own log capture. Uploads write to the service's real temporary
 * directory, so the test finally checks that no upload file was left there.
 */
#include "CommandsHandlerTestAccess.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "velk-controller/CommandsHandler.h"
#include "velk-controller/Paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

using appkit::logger::SeverityLevel;
using velkcontroller::CommandsHandler;
using Action = CommandsHandler::ActionParameters;
using testsupport::base64;
using testsupport::decoded;
using testsupport::md5;

namespace {

/// One upload request of a single part; a null checksum leaves the key out.
QJsonObject uploadRequest(const QString& fileName, int count, int part, const QByteArray& content,
                          const QByteArray& checksum = {})
{
    // Every number goes as a decimal string; the offset is always 0, and file_size comes from the
    // content, so one part holds the whole file.
    QJsonObject object{{"filename", fileName},
                       {"file_parts_count", QString::number(count)},
                       {"file_size", QString::number(content.size())},
                       {"file_part", QString::number(part)},
                       {"offset", "0"},
                       {"file_content", base64(content)}};
    // A default QByteArray is null and leaves the checksum out, while an MD5 result is never null.
    if (!checksum.isNull()) {
        object.insert("checksum", base64(checksum));
    }
    return object;
}

} // namespace

// Uploads go to the service's real temporary directory: this suite shares the upload suite's lock.
TEST(CommandsHandlerFailureLog, EveryFailureReplyIsLoggedOnceAsOneLine)
{
    // The real temporary directory must exist before any upload writes to it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(appkit::tmpPath())));
    QTemporaryDir dir;
    const QString missing = dir.filePath("missing");
    const std::unique_ptr<CommandsHandler> handler = velkcontroller::CommandsHandlerTestAccess::create(
        velkcore::ControllerGeneralSettings{"id", "name", "beta"}, velkcontroller::Preferences());
    velkcontroller::CommandsHandlerTestAccess access(*handler);
    const Action upload{"load_image", "true", -1};
    const QString fileName = "FailureLog-image.bin";

    struct Case
    {
        const char* name;
        std::function<QJsonObject()> request;
        QString messageStart;
    };
    const Case cases[] = {
        {"a file name outside the directory",
         [&access, &upload] { return access.loadFile(upload, uploadRequest("../x", 1, 0, "ab")); },
         "Invalid file name '../x': a bare file name is expected"},
        {"a part index past the count",
         [&access, &upload, &fileName] { return access.loadFile(upload, uploadRequest(fileName, 1, 1, "ab")); },
         "Index of file part (1) exceeds parts count (1)"},
        {"a wrong checksum",
         [&access, &upload, &fileName] {
             return access.loadFile(upload, uploadRequest(fileName, 1, 0, "ab", md5("wrong")));
         },
         "Incorrect file checksum"},
        {"a download naming a missing file",
         [&access, &missing] {
             return access.processGetFileRequest(Action{"get_service_logs", "printf %s " + missing + " >&2", 10000},
                                                 {});
         },
         "Cannot open file " + missing + ": No such file or directory"},
        {"a thrown error, whose text spans lines", [&access, &upload] { return access.loadFile(upload, {}); },
         "Unable to load file: "},
        {"a command past its time limit",
         [&access] {
             // A 1 ms limit against "sleep 5" makes the timeout the failure being logged.
             return access.handleCommand(Action{"slow", "sleep 5", 1}, {});
         },
         "Process terminated by timeout (1 ms)"},
        {"a request's line break and escape",
         [&access, &upload] {
             // The file name carries a line break and an escape character to show that neither
             // reaches the log raw.
             return access.loadFile(upload, uploadRequest("../x\n2026-01-01 [fatal] \x1b[2Jforged", 1, 0, "ab"));
         },
         "Invalid file name '../x\n2026-01-01 [fatal] \x1b[2Jforged'"},
    };
    // A message as long as the request: the record keeps its beginning and says what it left out.
    const QString longName = "../" + QString(100000, 'n');
    const QString longMessage = "Invalid file name '" + longName + "': a bare file name is expected";
    // The message is 19 + 100003 + 31 = 100053 characters, so the record keeps 8192 of them and
    // ends with " [91861 more characters not logged]".
    const std::string longRecord =
        longMessage.left(8192).toStdString()
        + QStringLiteral(" [%1 more characters not logged]").arg(longMessage.size() - 8192).toStdString();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        const QJsonObject reply = c.request();
        EXPECT_EQ(reply.value("exit_status"), "CrashExit");
        const QString message = QString::fromUtf8(decoded(reply, "error_output"));
        EXPECT_TRUE(message.startsWith(c.messageStart)) << message.toStdString();

        // An empty substring matches every Warning, so any extra record makes the count differ
        // from 1.
        const std::vector<testsupport::LogRecord> warnings = capture.find(SeverityLevel::Warning, "");
        EXPECT_EQ(warnings.size(), 1u);
        // Skips the comparison rather than calling front() on an empty vector.
        if (warnings.size() != 1) {
            continue;
        }
        // The record is the message on one line, its control characters escaped.
        QString line = message;
        // The expected record is derived from the reply's own text, which must therefore hold the
        // raw characters.
        line.replace("\n", "\\n").replace("\x1b", "\\x1b");
        EXPECT_EQ(QString::fromStdString(warnings.front().message), line);
    }
    {
        testsupport::LogCapture capture;
        const QJsonObject reply = access.loadFile(upload, uploadRequest(longName, 1, 0, "ab"));
        // The reply carries the full message; only the log record is cut.
        EXPECT_EQ(decoded(reply, "error_output"), longMessage.toUtf8());
        const std::vector<testsupport::LogRecord> warnings = capture.find(SeverityLevel::Warning, "");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings.front().message, longRecord);
    }
    // None of the failed uploads left a file behind in the temporary directory.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(appkit::tmpPath()) + "/" + fileName));
}
