// CommandsHandler's uploads: parts written into the temporary directory, checked and handed to the
// action's command; idle uploads removed.

#include "velk-controller/CommandsHandler.h"

#include "core/CommandReply.h"
#include "core/ControllerCommands.h"
#include "core/ControllerResponseTags.h"
#include "core/FileUtility.h"
#include "httpconnector/HttpException.h"
#include "json/JsonComposer.h"
#include "log/Log2.h"
#include "qt/Strings.h"
#include "velk-controller/Paths.h"

#include <cstdint>

namespace {

/// The longest file name, in bytes, that a Linux file system takes.
constexpr int maxFileNameBytes = 255;

/// Why name is no bare file name that stays inside the temporary directory and names a file of its
/// own; empty when it is one.
QString invalidFileNameReason(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QChar::Null)) {
        return QStringLiteral("a bare file name is expected");
    }
    if (strings::toUtf8(name).size() > maxFileNameBytes) {
        return QStringLiteral("longer than %1 bytes").arg(maxFileNameBytes);
    }
    return {};
}

/// Where the upload of a bare file name is assembled: in the temporary directory, joined as UTF-8.
QString uploadPath(const QString& name)
{
    return strings::fromUtf8(appkit::tmpPath() + "/" + strings::toUtf8(name));
}

/// Takes the processor's request lock for param. A request that starts another upload ends the
/// digest of the current one rather than wait for it; one that cannot name a file (which fails
/// later, under the lock) or continues the upload waits as usual. The name is read again under the
/// lock: another request may start an upload meanwhile, and a digest ended on such a stale view
/// only makes its request fail, to be sent again.
std::unique_lock<std::mutex> lockUpload(velkcore::FilePartsProcessor& processor, const QJsonObject& param)
{
    const QJsonValue name = param.value(velkcore::fileNameTag);
    if (!name.isString() || !invalidFileNameReason(name.toString()).isEmpty()
        || processor.isCurrentUpload(uploadPath(name.toString()))) {
        return std::unique_lock<std::mutex>(processor.requestMutex());
    }
    return processor.interruption().interruptAndLock(processor.requestMutex(), "another upload replaces the file");
}

/// The byte count of valid, padded Base64 text, without decoding it again.
int base64DecodedSize(const QString& text)
{
    const int padding = text.endsWith(QLatin1String("==")) ? 2 : text.endsWith(QLatin1Char('=')) ? 1 : 0;
    return text.size() / 4 * 3 - padding;
}

/// Drops the processor's previous upload and starts one at path, with the count and size of the
/// request. Both are bounded before the per-part table or the file exist: the count by a fixed
/// limit, the size by the free space, since the digest reads every byte of the file, holes
/// included. False, with the reason in errorStr, when the request is refused.
bool startUpload(velkcore::FilePartsProcessor& processor, const QString& path, const QJsonObject& param,
                 QString& errorStr)
{
    processor.clear(true);
    const auto partsCount = json::fromObject<std::uint64_t>(param, velkcore::filePartsCountTag);
    const auto size = json::fromObject<std::uint64_t>(param, velkcore::fileSizeTag);
    if (partsCount > velkcore::FilePartsProcessor::maxPartsCount) {
        errorStr = QStringLiteral("File parts count (%1) exceeds the limit (%2)")
                       .arg(QString::number(partsCount), QString::number(velkcore::FilePartsProcessor::maxPartsCount));
        return false;
    }
    const QString directory = strings::fromUtf8(appkit::tmpPath());
    const std::uint64_t available = velkcore::availableSpace(directory);
    if (size > available) {
        errorStr = QStringLiteral("File size (%1) exceeds the free space (%2) of %3")
                       .arg(QString::number(size), QString::number(available), directory);
        return false;
    }
    processor.initFile(path, partsCount, size);
    return true;
}

/// A part may extend the file past its declared size (the digest covers what is on disk), but not
/// past the free space: a part far beyond the end would make a sparse file whose digest reads for
/// hours. False, with the reason in errorStr, when the part ends beyond that bound.
bool partFits(const velkcore::FilePartsProcessor& processor, std::uint64_t offset, const QByteArray& content,
              QString& errorStr)
{
    const QString directory = strings::fromUtf8(appkit::tmpPath());
    const std::uint64_t available = velkcore::availableSpace(directory);
    const std::uint64_t limit =
        available > UINT64_MAX - processor.fileSize() ? UINT64_MAX : processor.fileSize() + available;
    const auto length = static_cast<std::uint64_t>(content.size());
    if (offset <= limit && length <= limit - offset) {
        return true;
    }
    errorStr = QStringLiteral("File part at offset %1 with %2 bytes exceeds file size (%3) plus the free space (%4) "
                              "of %5")
                   .arg(QString::number(offset), QString::number(length), QString::number(processor.fileSize()),
                        QString::number(available), directory);
    return false;
}

} // namespace

namespace velkcontroller {

// Runs on an HTTP worker thread; a complete upload blocks it for the command.
QJsonObject CommandsHandler::loadFile(const ActionParameters& action, const QJsonObject& param)
{
    try {
        velkcore::FilePartsProcessor& processor = *m_filePartsProcessors.at(action.name);
        const std::unique_lock<std::mutex> requestLock = lockUpload(processor, param);
        QJsonObject commandParam;
        const int bytesWritten = base64DecodedSize(param.value(velkcore::fileContentTag).toString());
        {
            const std::lock_guard<std::mutex> lock(processor.mutex());
            QString errorStr;
            if (!processFilePart(action.name, param, errorStr)) {
                return velkcore::failureReply(errorStr);
            }
            if (!processor.fileReceived()) {
                return json::JsonObjectBuilder()
                    .add(velkcore::exitStatusTag, QProcess::NormalExit)
                    .add(velkcore::bytesWrittenTag, bytesWritten);
            }
            if (json::fromObject<QByteArray>(param, velkcore::checksumTag) != processor.fileChecksum()) {
                processor.clear(true);
                return velkcore::failureReply(QStringLiteral("Incorrect file checksum"));
            }
            commandParam = param;
            commandParam.insert(velkcore::fileNameTag, processor.fileName());
            processor.setCommandRunning(true);
        }
        // Without the processor's lock, so that a cancel answers at once: it leaves the file alone
        // while the command runs, and so does the idle check.
        QJsonObject reply;
        try {
            reply = handleCommand(action, commandParam);
        } catch (const exception::http::Exception&) {
            // The command could not start: the complete file stays for the same request again.
            const std::lock_guard<std::mutex> lock(processor.mutex());
            processor.setCommandRunning(false);
            throw;
        }
        {
            const std::lock_guard<std::mutex> lock(processor.mutex());
            // Before the removal, which may throw: a cancel must then be able to try it again.
            processor.setCommandRunning(false);
            processor.clear(true);
        }
        reply.insert(velkcore::bytesWrittenTag, bytesWritten);
        return reply;
    } catch (const exception::http::Exception&) {
        throw;
    } catch (const std::exception& error) {
        return velkcore::failureReply(QLatin1String("Unable to load file: "), error);
    }
}

bool CommandsHandler::processFilePart(const QString& action, const QJsonObject& param, QString& errorStr)
{
    velkcore::FilePartsProcessor& processor = *m_filePartsProcessors.at(action);
    const QString name = json::fromObject<QString>(param, velkcore::fileNameTag);
    const QString invalidNameReason = invalidFileNameReason(name);
    if (!invalidNameReason.isEmpty()) {
        errorStr = QStringLiteral("Invalid file name '%1': %2").arg(name, invalidNameReason);
        return false;
    }
    const QString path = uploadPath(name);
    if (processor.fileName() != path && !startUpload(processor, path, param, errorStr)) {
        return false;
    }
    const auto part = json::fromObject<std::uint64_t>(param, velkcore::filePartTag);
    const auto offset = json::fromObject<std::uint64_t>(param, velkcore::offsetTag);
    const QByteArray content = json::fromObject<QByteArray>(param, velkcore::fileContentTag);
    return partFits(processor, offset, content, errorStr) && processor.processFilePart(content, part, offset, errorStr);
}

// Runs on an HTTP worker thread; waits while a request of the upload writes a part, never while
// its command runs, and ends a digest in progress rather than wait for it.
QJsonObject CommandsHandler::cancelFileUpload(const QString& action)
{
    velkcore::FilePartsProcessor& processor = *m_filePartsProcessors.at(action);
    const std::unique_lock<std::mutex> lock =
        processor.interruption().interruptAndLock(processor.mutex(), "the upload was cancelled");
    const QString fileName = processor.fileName();
    // A running command's request deletes the file when the command ends.
    if (!processor.commandRunning()) {
        processor.clear(true);
    }
    return json::JsonObjectBuilder().add(velkcore::fileNameTag, fileName);
}

// Runs on the main thread: it only tries each lock, so the event loop never waits for a request.
void CommandsHandler::removeIdleUploads()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& [action, processor] : m_filePartsProcessors) {
        const std::unique_lock<std::mutex> lock(processor->mutex(), std::try_to_lock);
        if (!lock.owns_lock() || processor->commandRunning()) {
            continue;
        }
        const QDateTime lastUpdated = processor->lastUpdated();
        if (!lastUpdated.isValid() || lastUpdated.msecsTo(now) <= m_fileReceiveTimeout) {
            continue;
        }
        const QString fileName = processor->fileName();
        try {
            processor->clear(true);
        } catch (const std::exception& error) {
            // The upload stays as it is, so the next tick tries the removal again.
            LOG_WARNING << "Unable to remove the idle upload of '" << action << "': " << error.what();
            continue;
        }
        LOG_DEBUG << "File " << fileName << " was not fully received and has been removed by timeout ("
                  << m_fileReceiveTimeout << " ms)";
    }
}

} // namespace velkcontroller
