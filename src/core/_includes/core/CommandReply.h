#pragma once

#include <QJsonObject>
#include <QString>

#include <exception>

namespace velkcore {

/// {"exit_status": "CrashExit", "error_output": Base64 of the UTF-8 message}. The one place where
/// a failure reply is made and logged: the message goes to the log once, at Warning, as one line
/// (control characters escaped).
QJsonObject failureReply(const QString& message);

/// The failure reply of a request that error ended: the message is context followed by what().
/// The command service's one catch for its handlers.
QJsonObject failureReply(const QString& context, const std::exception& error);

/// {"exit_status": "NormalExit", "exit_code": 0}: for operations that run no command.
QJsonObject successReply();

} // namespace velkcore
