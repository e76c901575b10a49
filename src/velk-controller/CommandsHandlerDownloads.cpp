// CommandsHandler's downloads: the file that a command names, served in parts.

#include "velk-controller/CommandsHandler.h"

#include "core/CommandReply.h"
#include "core/ControllerCommands.h"
#include "core/ControllerResponseTags.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/HttpServer.h"
#include "json/JsonComposer.h"
#include "json/JsonText.h"

#include <cstddef>
#include <cstdint>

namespace {

/// The last line of the command's error output, up to a NUL, after trimming the whole text.
QString servedFileName(const QJsonObject& commandReply)
{
    QByteArray output = json::fromObjectWithDefault(commandReply, velkcore::errorOutputTag, QByteArray());
    const int nul = output.indexOf('\0');
    if (nul >= 0) {
        output.truncate(nul);
    }
    return QString::fromUtf8(output).trimmed().split(QLatin1Char('\n')).last();
}

/// What a part reply of count bytes holds at its peak: the bytes read, their Base64 text and
/// the rest of the reply.
std::size_t partReplyCost(std::uint64_t count)
{
    constexpr std::size_t replyFrame = 4096;
    return static_cast<std::size_t>(count + (count + 2) / 3 * 4) + replyFrame;
}

} // namespace

namespace velkcontroller {

// Runs on an HTTP worker thread and blocks it until the command is over.
QJsonObject CommandsHandler::processGetFileRequest(const ActionParameters& action, const QJsonObject& param)
{
    try {
        FileUploadProcessor& processor = *m_fileUploadProcessors.at(action.name);
        QJsonObject reply = handleCommand(action, param);
        const QString fileName = servedFileName(reply);
        const std::unique_lock<std::mutex> lock =
            processor.interruption().interruptAndLock(processor.mutex(), "a new request replaces the file");
        QString errorStr;
        if (!processor.open(fileName, errorStr)) {
            return velkcore::failureReply(errorStr);
        }
        reply.insert(velkcore::fileSizeTag, json::toValue(processor.fileSize()));
        return reply;
    } catch (const exception::http::Exception&) {
        // The command could not start: the status tells the client to try again.
        throw;
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to process '") + action.name + QLatin1String("' command: "),
                                      error);
    }
}

// Runs on an HTTP worker thread.
json::JsonText CommandsHandler::getFilePart(const QString& action, const QJsonObject& param)
{
    try {
        const auto offset = json::fromObject<std::uint64_t>(param, velkcore::offsetTag);
        const auto length = json::fromObject<std::uint64_t>(param, velkcore::lengthTag);
        FileUploadProcessor& processor = *m_fileUploadProcessors.at(action);
        QString errorStr;
        QByteArray content;
        QByteArray checksum;
        {
            const std::lock_guard<std::mutex> lock(processor.mutex());
            const std::uint64_t count = processor.partLength(offset, length);
            http::HttpServer::reserveReplyMemory(partReplyCost(count));
            content = processor.getPart(offset, count, errorStr);
            checksum = processor.checksum();
        }
        if (!errorStr.isEmpty()) {
            return json::toJsonText(velkcore::failureReply(errorStr));
        }
        // The part goes from the file's bytes to Base64 in the reply text without a copy between.
        return json::toJsonText(json::JsonObjectBuilder()
                                    .add(velkcore::exitStatusTag, QProcess::NormalExit)
                                    .add(velkcore::exitCodeTag, 0)
                                    .add(velkcore::checksumTag, checksum),
                                QLatin1String(velkcore::fileContentTag), content);
    } catch (const exception::http::Exception&) {
        // A full reply budget: the status tells the client to try again.
        throw;
    } catch (const std::exception& error) {
        return json::toJsonText(velkcore::failureReply(
            QLatin1String("Unable to get file part for '") + action + QLatin1String("' request: "), error));
    }
}

// Runs on an HTTP worker thread; ends the opening digest in progress rather than wait for it.
QJsonObject CommandsHandler::cancelFileDownload(const QString& action)
{
    FileUploadProcessor& processor = *m_fileUploadProcessors.at(action);
    const std::unique_lock<std::mutex> lock =
        processor.interruption().interruptAndLock(processor.mutex(), "the download was cancelled");
    const QString fileName = processor.fileName();
    processor.close();
    return json::JsonObjectBuilder().add(velkcore::fileNameTag, fileName);
}

} // namespace velkcontroller
