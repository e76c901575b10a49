#include "core/CommandReply.h"

#include "core/ControllerResponseTags.h"
#include "json/JsonComposer.h"

#include <QProcess>

namespace velkcore {

QJsonObject failureReply(const QString& message)
{
    return json::JsonObjectBuilder()
        .add(exitStatusTag, QProcess::CrashExit)
        .add(errorOutputTag, message.toUtf8());
}

QJsonObject successReply()
{
    return json::JsonObjectBuilder().add(exitStatusTag, QProcess::NormalExit).add(exitCodeTag, 0);
}

} // namespace velkcore
