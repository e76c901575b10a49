/*
 * Accepts WebSocket clients on the configured host and port and pushes JSON objects to them from
 * the owning thread's event loop. listen() binds the server and then connects its signals, so each
 * new connection passes through saveConnection into m_connections under its peer id, and each
 * disconnection passes through removeSocket, which erases it and schedules its deletion.
 * broadcast() and send() only queue a lambda. The queued sendObject overloads serialise the object
 * and write it; a client whose unsent bytes pass maxUnsentBytes is aborted, which re-enters
 * removeSocket at once.
 */
#include "websocket/WebSocketServer.h"

#include "exception/KeyInfo.h"
#include "exception/MissingEntity.h"
#include "json/JsonIo.h"
#include "log/Log2.h"
#include "qt/Strings.h"
#include "websocket/NetworkError.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <vector>

namespace http {

namespace {

// Maps the two keywords to Qt's special addresses. Any other text is parsed, and text that is no
// address gives a null QHostAddress, which listen() refuses.
QHostAddress fromString(const QString& host)
{
    if (host == QLatin1String("any")) {
        return QHostAddress(QHostAddress::Any);
    }
    if (host == QLatin1String("localhost")) {
        return QHostAddress(QHostAddress::LocalHost);
    }
    return QHostAddress(host);
}

WebSocketServer::PeerId socketIdentifier(const QWebSocket* socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString(), QString::number(socket->peerPort()));
}

} // namespace

WebSocketServer::WebSocketServer(ConnectionSettings config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_server(new QWebSocketServer(QStringLiteral("VELK server"), QWebSocketServer::NonSecureMode, this))
{
    // Registering these types by name lets queued connections and signals carry them across
    // threads.
    qRegisterMetaType<QWebSocket*>("QWebSocket*");
    qRegisterMetaType<http::WebSocketServer::PeerId>("http::WebSocketServer::PeerId");
}

WebSocketServer::~WebSocketServer() = default;

/// Owner's thread.
void WebSocketServer::listen()
{
    // This is checked first because the cast to quint16 below would wrap an out-of-range port.
    // failListen always throws, so no failed check falls through.
    if (m_config.port < 0 || m_config.port > 65535) {
        failListen(QWebSocketProtocol::CloseCodeAbnormalDisconnection,
                   QStringLiteral("Port %1 is outside 0 to 65535").arg(m_config.port));
    }
    const QHostAddress address = fromString(m_config.host);
    if (address.isNull()) {
        failListen(QWebSocketProtocol::CloseCodeAbnormalDisconnection,
                   QStringLiteral("Host \"%1\" is no address").arg(m_config.host));
    }
    if (!m_server->listen(address, static_cast<quint16>(m_config.port))) {
        failListen(static_cast<int>(m_server->error()), m_server->errorString());
    }
    LOG_INFO << "Websocket server listening on: " << m_config.host << ":" << m_config.port;
    // The signals are connected only after a successful listen, because each failure above has
    // already thrown.
    connect(m_server, &QWebSocketServer::newConnection, this, &WebSocketServer::saveConnection);
    connect(m_server, &QWebSocketServer::closed, this, &WebSocketServer::dropConnections);
}

void WebSocketServer::failListen(int code, const QString& text)
{
    const std::string description = strings::toUtf8(text);
    LOG_WARNING << "Websocket server listen failed with " << code << " (" << description << ")";
    BOOST_THROW_EXCEPTION(exception::NetworkError() << exception::NetworkInfo(description));
}

void WebSocketServer::broadcast(const QJsonObject& object)
{
    // The object is captured by value, so the caller may change or drop its copy at once. The
    // queued call runs sendObject on this object's thread.
    QMetaObject::invokeMethod(
        this, [this, object]() { sendObject(object); }, Qt::QueuedConnection);
}

void WebSocketServer::send(const PeerId& peerId, const QJsonObject& object)
{
    const auto found = m_connections.find(peerId);
    if (found == m_connections.end()) {
        BOOST_THROW_EXCEPTION(exception::MissingEntity() << exception::toKeyInfo(strings::toUtf8(peerId)));
    }
    // A socket that disconnects is deleted on a later pass of the loop than this call runs in;
    // the guard covers one deleted by anyone else.
    QMetaObject::invokeMethod(
        this,
        [this, socket = QPointer<QWebSocket>(found->second), object]() {
            if (socket) {
                sendObject(socket, object);
            }
        },
        Qt::QueuedConnection);
}

void WebSocketServer::saveConnection()
{
    // This is null when no connection is pending, so a spurious signal does nothing.
    QWebSocket* socket = m_server->nextPendingConnection();
    if (socket == nullptr) {
        return;
    }
    // As a child, the socket is destroyed with the server even while it is still in the map.
    socket->setParent(this);
    socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageSize);
    socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageSize);
    const PeerId peerId = socketIdentifier(socket);
    // Kept on the socket: its peer address is gone once it has been aborted.
    socket->setObjectName(peerId);
    LOG_INFO << "Websocket client connected from: " << peerId;
    connect(socket, &QWebSocket::disconnected, this, &WebSocketServer::removeSocket);
    m_connections.emplace(peerId, socket);
    Q_EMIT clientConnected(peerId);
}

void WebSocketServer::removeSocket()
{
    auto* socket = qobject_cast<QWebSocket*>(sender());
    if (socket == nullptr) {
        return;
    }
    const PeerId peerId = socket->objectName();
    LOG_INFO << "Websocket client disconnected: " << peerId;
    const auto found = m_connections.find(peerId);
    // A second socket under a taken id never entered the map: it must not remove the first.
    if (found != m_connections.end() && found->second == socket) {
        m_connections.erase(found);
    }
    // The socket is deleted later, not now, because this runs inside the socket's own disconnected
    // signal.
    socket->deleteLater();
    Q_EMIT clientDisconnected(peerId);
}

void WebSocketServer::dropConnections()
{
    // This only forgets the pointers; the sockets stay children of this object.
    m_connections.clear();
}

void WebSocketServer::sendObject(const QJsonObject& object)
{
    if (m_connections.empty()) {
        return;
    }
    // The object is serialised once, and the same bytes go to every client.
    const QByteArray message = json::toByteArray(object, QJsonDocument::Compact);
    // Closing a socket runs removeSocket at once, which changes the map: close after the walk.
    std::vector<QWebSocket*> stalled;
    for (const auto& [peerId, socket] : m_connections) {
        if (sendMessage(socket, message)) {
            stalled.push_back(socket);
        }
    }
    for (QWebSocket* socket : stalled) {
        closeStalled(socket);
    }
}

void WebSocketServer::sendObject(QWebSocket* socket, const QJsonObject& object)
{
    if (sendMessage(socket, json::toByteArray(object, QJsonDocument::Compact))) {
        closeStalled(socket);
    }
}

bool WebSocketServer::sendMessage(QWebSocket* socket, const QByteArray& message)
{
    socket->sendBinaryMessage(message);
    // With maxUnsentBytes at 16 MiB, a socket left with 16777217 bytes queued after this send
    // reports true, and the caller aborts it.
    return socket->bytesToWrite() > maxUnsentBytes;
}

void WebSocketServer::closeStalled(QWebSocket* socket)
{
    LOG_WARNING << "Websocket client " << socket->objectName() << " does not read: closing it with "
                << socket->bytesToWrite() << " bytes unsent";
    // close() would wait for the unsent bytes, which this client never takes.
    socket->abort();
}

} // namespace http
