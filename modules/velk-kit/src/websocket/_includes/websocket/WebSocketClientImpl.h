#pragma once

#include "websocket/WebSocketClient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <map>

class QWebSocket;

namespace http {

/// WebSocketClient on a QWebSocket that the user creates, connects, closes and owns. Text and
/// binary messages alike are the JSON text of one object (a text message as its UTF-8 bytes).
///
/// For each message: the handler of all messages runs first, then the type's handler. A message
/// that is no JSON object, lacks a string "type" while type handlers exist, or whose handler
/// throws is logged at Error and dropped; so is, in strict mode (handleAllMessages), a message
/// that no handler receives. Outside strict mode such a message is ignored silently.
///
/// Everything, handlers included, runs on the thread that owns this object; nothing is locked.
/// A handler may register and unregister handlers, itself included, while it runs.
class WebSocketClientImpl : public QObject, public WebSocketClient
{
    Q_OBJECT

public:
    /// Reads the socket's messages from now on; the socket is not owned and may go first.
    WebSocketClientImpl(QWebSocket* socket, QObject* parent, bool handleAllMessages);
    ~WebSocketClientImpl() override;

    WebSocketClientImpl(const WebSocketClientImpl&) = delete;
    WebSocketClientImpl& operator=(const WebSocketClientImpl&) = delete;

    void registerHandler(const MessageHandler& handler) override;
    void registerHandler(const QString& type, const MessageHandler& handler) override;
    void unregisterHandler(const QString& type) override;
    void unregisterHandler() override;

private:
    void handleMessage(const QByteArray& message);
    void handleJson(const QJsonObject& object);

    QWebSocket* m_socket;
    std::map<QString, MessageHandler> m_handlers;
    MessageHandler m_handlerAllMessages;
    bool m_handleAllMessages;
};

} // namespace http
