#pragma once

#include "httpconnector/ConnectionSettings.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <map>

class QWebSocket;
class QWebSocketServer;

namespace http {

/// Pushes JSON objects to WebSocket clients: each object goes out as one binary message holding
/// its compact JSON text, nothing added. What clients send is not read.
///
/// Lives on the thread that owns it and needs that thread's event loop: listen(), send() and
/// both signals run there; broadcast() may be called from any thread. Sending always happens
/// on a later pass of the loop.
class WebSocketServer : public QObject
{
    Q_OBJECT

public:
    /// The client's address as QHostAddress writes it (IPv6 without brackets), a colon and
    /// its port: only the last colon separates the port.
    using PeerId = QString;

    /// Incoming frame and message limit of every accepted socket: clients have nothing to say
    /// to this server, so a large message is refused rather than buffered.
    static constexpr quint64 maxIncomingMessageSize = 64 * 1024;

    /// A client whose bytes waiting to be written pass this is closed: one that stops reading
    /// would otherwise make the server buffer everything broadcast from then on.
    static constexpr qint64 maxUnsentBytes = qint64(16) * 1024 * 1024;

    /// The host is "any" (every interface, IPv4 and IPv6), "localhost" (the IPv4 loopback
    /// address) or an address text; the comparison is case-sensitive. Does not listen yet.
    WebSocketServer(ConnectionSettings config, QObject* parent);
    ~WebSocketServer() override;

    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    /// Starts listening. A host that is no address, a port outside 0 to 65535 or a refusal of
    /// the system (address in use, no permission) logs a Warning and throws
    /// exception::NetworkError with exception::NetworkInfo; the server may then listen again.
    void listen();

    /// Queues one sending of the object to every client connected when the sending runs.
    /// Any thread. Never throws.
    void broadcast(const QJsonObject& object);

    /// Queues one sending of the object to that client. Owner's thread only. A client that is
    /// not connected throws exception::MissingEntity with the peer id as exception::KeyInfo.
    void send(const PeerId& peerId, const QJsonObject& object);

Q_SIGNALS:
    void clientConnected(const http::WebSocketServer::PeerId& peerId);
    void clientDisconnected(const http::WebSocketServer::PeerId& peerId);

private Q_SLOTS:
    void saveConnection();
    void removeSocket();
    void dropConnections();
    void sendObject(const QJsonObject& object);
    void sendObject(QWebSocket* socket, const QJsonObject& object);

private:
    [[noreturn]] void failListen(int code, const QString& text);

    /// Sends the message; whether the socket's unsent bytes are now past maxUnsentBytes.
    static bool sendMessage(QWebSocket* socket, const QByteArray& message);
    static void closeStalled(QWebSocket* socket);

    ConnectionSettings m_config;
    QWebSocketServer* m_server;
    /// The sockets are Qt children of this object, not owned by the map.
    std::map<PeerId, QWebSocket*> m_connections;
};

} // namespace http
