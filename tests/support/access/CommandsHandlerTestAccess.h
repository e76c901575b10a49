#pragma once

#include "httpconnector/HttpServer.h"
#include "json/JsonIo.h"
#include "velk-controller/CommandsHandler.h"

#include <QMetaObject>
#include <QTimer>

#include <memory>

namespace velkcontroller {

/// Reaches the command service's private operations from tests and benchmarks.
class CommandsHandlerTestAccess
{
public:
    explicit CommandsHandlerTestAccess(CommandsHandler& handler)
        : m_handler(handler)
    {
    }

    /// A command service on a server that never listens: its operations are called directly.
    static std::unique_ptr<CommandsHandler> create(const velkcore::ControllerGeneralSettings& generalSettings,
                                                   const Preferences& preferences,
                                                   const QList<CommandsHandler::ActionParameters>& actions = {})
    {
        auto server = std::make_unique<http::HttpServer>(http::ConnectionSettings{"127.0.0.1", 0}, nullptr, nullptr);
        return std::make_unique<CommandsHandler>(std::move(server), generalSettings, actions, preferences);
    }

    QJsonObject handleCommand(const CommandsHandler::ActionParameters& action, const QJsonObject& request)
    {
        return m_handler.handleCommand(action, request);
    }

    QString substituteParams(const QString& command, const QJsonObject& request)
    {
        return m_handler.substituteParams(command, request);
    }

    bool containsParams(const QString& command) { return m_handler.containsParams(command); }

    const CommandSlots& commandSlots() const { return m_handler.m_commandSlots; }

    QJsonObject setControllerName(const QJsonObject& request) { return m_handler.setControllerName(request); }
    QJsonObject getControllerName() const { return m_handler.getControllerName(); }

    QJsonObject loadFile(const CommandsHandler::ActionParameters& action, const QJsonObject& request)
    {
        return m_handler.loadFile(action, request);
    }

    /// Takes the processor's lock, as the upload handler does around it.
    bool processFilePart(const QString& action, const QJsonObject& request, QString& errorStr)
    {
        const std::lock_guard<std::mutex> lock(uploadProcessor(action).mutex());
        return m_handler.processFilePart(action, request, errorStr);
    }

    QJsonObject cancelFileUpload(const QString& action) { return m_handler.cancelFileUpload(action); }

    /// What each tick of the clean-up timer runs.
    void removeIdleUploads() { m_handler.removeIdleUploads(); }

    QJsonObject processGetFileRequest(const CommandsHandler::ActionParameters& action, const QJsonObject& request)
    {
        return m_handler.processGetFileRequest(action, request);
    }

    /// The reply read back from the text that goes out.
    QJsonObject getFilePart(const QString& action, const QJsonObject& request)
    {
        return json::fromByteArray(QByteArray::fromStdString(m_handler.getFilePart(action, request).text));
    }

    QJsonObject cancelFileDownload(const QString& action) { return m_handler.cancelFileDownload(action); }

    velkcore::FilePartsProcessor& uploadProcessor(const QString& action)
    {
        return *m_handler.m_filePartsProcessors.at(action);
    }

    FileUploadProcessor& downloadProcessor(const QString& action)
    {
        return *m_handler.m_fileUploadProcessors.at(action);
    }

    const QTimer& tempFilesClearTimer() const { return m_handler.m_tempFilesClearTimer; }

    /// Emits the clean-up timer's timeout, as a tick of the event loop does, without its 15 s wait.
    void tickTempFilesClearTimer()
    {
        QMetaObject::invokeMethod(&m_handler.m_tempFilesClearTimer, "timeout", Qt::DirectConnection);
    }

private:
    CommandsHandler& m_handler;
};

} // namespace velkcontroller
