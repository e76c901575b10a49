#pragma once

#include <QJsonObject>
#include <QString>

namespace velkcore {

/// {"exit_status": "CrashExit", "error_output": Base64 of the UTF-8 message}.
QJsonObject failureReply(const QString& message);

/// {"exit_status": "NormalExit", "exit_code": 0}: for operations that run no command.
QJsonObject successReply();

} // namespace velkcore
