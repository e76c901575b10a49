#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace http {

/// Hands the JSON objects that arrive on a WebSocket to handlers chosen by the object's string
/// member "type", and optionally to one handler that sees every message. Handlers get the
/// object whole, "type" included.
class WebSocketClient
{
public:
    using MessageHandler = std::function<void(const QJsonObject&)>;

    virtual ~WebSocketClient() = default;

    /// Sets the handler of all messages, replacing any earlier one; an empty function clears it.
    virtual void registerHandler(const MessageHandler& handler) = 0;

    /// Adds the handler of one type (compared exactly, with case). A type that has one already
    /// throws exception::DuplicateEntity and keeps the first.
    virtual void registerHandler(const QString& type, const MessageHandler& handler) = 0;

    /// Removes the handler of the type; a type without one is no error.
    virtual void unregisterHandler(const QString& type) = 0;

    /// Clears the handler of all messages.
    virtual void unregisterHandler() = 0;
};

} // namespace http
