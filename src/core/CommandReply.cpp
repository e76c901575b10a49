#include "core/CommandReply.h"

#include "core/ControllerResponseTags.h"
#include "json/JsonComposer.h"
#include "log/Log2.h"

#include <QProcess>

namespace {

/// The most characters of a message that its log record holds: more than any message of the
/// service's own (a path of PATH_MAX bytes with the diagnostic text of its error), far less than a
/// request can put into one (a file name as long as the body).
constexpr int maxLoggedCharacters = 8192;

/// The message as one line of the log: a message may carry a request's text (a file name), so
/// every control character is written as an escape, and the line is cut after
/// maxLoggedCharacters characters of the message: no request forges a record of its own or
/// writes megabytes into the log.
QString logLine(const QString& message)
{
    const QStringRef kept = message.leftRef(maxLoggedCharacters);
    QString line;
    line.reserve(kept.size());
    for (const QChar character : kept) {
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
    if (kept.size() < message.size()) {
        line += QStringLiteral(" [%1 more characters not logged]").arg(message.size() - kept.size());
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
