#include "json/JsonIo.h"

#include "JsonReader.h"
#include "JsonWriter.h"
#include "exception/IoError.h"
#include "files/RegularFile.h"
#include "json/JsonExceptions.h"
#include "qt/Strings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace json {

namespace {

[[noreturn]] void throwIoError(const QString& path, const QString& reason)
{
    exception::throwIoError(path, strings::toUtf8(reason));
}

} // namespace

QJsonObject fromFile(const QString& path)
{
    const QByteArray content = files::readRegularFile(path);
    try {
        return readObject(content, RepeatedKeys::KeepLast);
    } catch (boost::exception& error) {
        error << exception::FilePath(path);
        throw;
    }
}

void toFile(const QJsonObject& object, const QString& path)
{
    // The save would rename its copy over the entry: what the operator put there (a FIFO, a
    // device) stays as it is.
    if (files::namesOtherThanARegularFile(path)) {
        throwIoError(path, QStringLiteral("not a regular file: it is left as it is"));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throwIoError(path, file.errorString());
    }
    const QByteArray content = toByteArray(object);
    // commit() renames even when the buffered part of the write fails as it flushes (a full
    // disk): only a flushed, synced copy may replace the file.
    if (file.write(content) != content.size() || !file.flush() || ::fdatasync(file.handle()) != 0) {
        const int syncError = errno;
        const QString reason = file.error() != QFileDevice::NoError
                                   ? file.errorString()
                                   : QString::fromStdString(exception::systemError(syncError));
        file.cancelWriting();
        throwIoError(path, reason);
    }
    if (!file.commit()) {
        throwIoError(path, file.errorString());
    }
}

QJsonObject fromByteArray(const QByteArray& bytes)
{
    return readObject(bytes, RepeatedKeys::Refuse);
}

QByteArray toByteArray(const QJsonObject& object, QJsonDocument::JsonFormat format)
{
    return format == QJsonDocument::Compact ? compactBytes(object) : QJsonDocument(object).toJson(format);
}

QByteArray toByteArray(const QJsonObject& object)
{
    return toByteArray(object, QJsonDocument::Indented);
}

QJsonValue guessValue(const QString& text)
{
    if (text == QLatin1String("true")) {
        return true;
    }
    if (text == QLatin1String("false")) {
        return false;
    }
    if (text == QLatin1String("null")) {
        return QJsonValue::Null;
    }
    // The JSON number grammar: no leading "+", no hexadecimal, no "inf" or "nan".
    static const QRegularExpression number(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"));
    if (number.match(text).hasMatch()) {
        const double value = text.toDouble();
        if (std::isfinite(value)) {
            return value;
        }
    }
    return text;
}

QJsonValue guessValue(const std::string& text)
{
    return guessValue(strings::fromUtf8(text));
}

} // namespace json
