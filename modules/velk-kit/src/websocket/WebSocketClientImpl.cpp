#include "websocket/WebSocketClientImpl.h"

#include "exception/DuplicateEntity.h"
#include "exception/ErrorInfo.h"
#include "exception/MissingEntity.h"
#include "json/JsonIo.h"
#include "json/JsonParser.h"
#include "log/Log2.h"
#include "qt/Strings.h"

#include <QWebSocket>

#include <exception>

namespace http {

namespace {

const QString typeTag = QStringLiteral("type");

} // namespace

WebSocketClientImpl::WebSocketClientImpl(QWebSocket* socket, QObject* parent, bool handleAllMessages)
    : QObject(parent)
    , m_socket(socket)
    , m_handleAllMessages(handleAllMessages)
{
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& message) { handleMessage(message); });
    connect(m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& message) { handleMessage(message.toUtf8()); });
}

WebSocketClientImpl::~WebSocketClientImpl() = default;

void WebSocketClientImpl::registerHandler(const MessageHandler& handler)
{
    m_handlerAllMessages = handler;
}

void WebSocketClientImpl::registerHandler(const QString& type, const MessageHandler& handler)
{
    if (!m_handlers.emplace(type, handler).second) {
        BOOST_THROW_EXCEPTION(exception::DuplicateEntity() << exception::ExceptionInfo(strings::toUtf8(type)));
    }
}

void WebSocketClientImpl::unregisterHandler(const QString& type)
{
    m_handlers.erase(type);
}

void WebSocketClientImpl::unregisterHandler()
{
    m_handlerAllMessages = nullptr;
}

/// Runs on the owner's thread, from the socket's signals; no exception leaves it.
void WebSocketClientImpl::handleMessage(const QByteArray& message)
{
    try {
        handleJson(json::fromByteArray(message));
    } catch (const std::exception& error) {
        LOG_ERROR << "WebSocket message handling failed: " << error.what();
    }
}

void WebSocketClientImpl::handleJson(const QJsonObject& object)
{
    // Each handler is called through a copy: it may unregister or replace itself while it runs.
    const bool reachedAll = static_cast<bool>(m_handlerAllMessages);
    if (reachedAll) {
        const MessageHandler handler = m_handlerAllMessages;
        handler(object);
    }
    if (m_handlers.empty()) {
        return;
    }
    const QString type = json::fromObject<QString>(object, typeTag);
    const auto found = m_handlers.find(type);
    if (found == m_handlers.end()) {
        // A message that the handler of all messages took is handled: it does not get it twice.
        if (m_handleAllMessages && !reachedAll) {
            BOOST_THROW_EXCEPTION(exception::MissingEntity() << exception::ExceptionInfo(strings::toUtf8(type)));
        }
        return;
    }
    const MessageHandler handler = found->second;
    handler(object);
}

} // namespace http
