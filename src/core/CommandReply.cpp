#include "core/CommandReply.h"

#include "core/ControllerResponseTags.h"
#include "json/JsonComposer.h"
#include "log/Log2.h"

#include <QProcess>

namespace {

/// The message as one line of the log: a message may carry a request's text (a file name), so
/// every control character is written as an escape and no request can forge a record of its own.
QString logLine(const QString& message)
{
    QString line;
    line.reserve(message.size());
    for (const QChar character : message) {
        if (character.category() != QChar::Other_Control) {
            line += character;
        } else if (character == QLatin1Char('\n')) {
            line += QLatin1String("\\n");
        } else if (character == QLatin1Char('\t')) {
            line += QLatin1String("\\t");
        } else {
            line += QStringLiteral("\\x%1").arg(character.unicode(), 2, 16, QLatin1Char('0'));
        }
    }
    return line;
}

} // namespace

namespace velkcore {

QJsonObject failureReply(const QString& message)
{
    LOG_WARNING << logLine(message);
    return json::JsonObjectBuilder().add(exitStatusTag, QProcess::CrashExit).add(errorOutputTag, message.toUtf8());
}

QJsonObject failureReply(const QString& context, const std::exception& error)
{
    return failureReply(context + QString::fromUtf8(error.what()));
}

QJsonObject successReply()
{
    return json::JsonObjectBuilder().add(exitStatusTag, QProcess::NormalExit).add(exitCodeTag, 0);
}

} // namespace velkcore
