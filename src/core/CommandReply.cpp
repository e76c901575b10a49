#include "core/CommandReply.h"

#include "core/ControllerResponseTags.h"
#include "json/JsonComposer.h"
#include "log/Log2.h"

#include <QProcess>

namespace velkcore {

QJsonObject failureReply(const QString& message)
{
    return json::JsonObjectBuilder().add(exitStatusTag, QProcess::CrashExit).add(errorOutputTag, message.toUtf8());
}

QJsonObject failureReply(const QString& context, const std::exception& error)
{
    const QString message = context + QString::fromUtf8(error.what());
    LOG_WARNING << message;
    return failureReply(message);
}

QJsonObject successReply()
{
    return json::JsonObjectBuilder().add(exitStatusTag, QProcess::NormalExit).add(exitCodeTag, 0);
}

} // namespace velkcore
