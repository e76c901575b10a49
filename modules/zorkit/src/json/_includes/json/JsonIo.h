#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace json {

/// The object stored in the file; a key written twice in one object, at any depth, holds its
/// last value (files are written by hand). A missing or unreadable file, or anything but a regular
/// file (a FIFO is refused, never waited on), throws exception::IoError; text that is not a JSON
/// object throws an exception::json::InvalidJson kind.
QJsonObject fromFile(const QString& path);

/// Writes the object atomically (temporary file, synced, then renamed): a crash mid-write never
/// leaves a truncated file, and a write that fails (a full disk) leaves the old file as it was.
/// An entry at path that is not a regular file (a FIFO, a device) is left as it is and the write
/// fails. Failure throws exception::IoError.
void toFile(const QJsonObject& object, const QString& path);

/// Malformed text throws exception::json::UnexpectedValue; valid JSON that is not an
/// object throws exception::json::UnexpectedType. Text in which an object, at any depth, holds a
/// key twice throws exception::json::UnexpectedValue with the key's path as
/// exception::json::Key: which value such text means is anyone's guess.
QJsonObject fromByteArray(const QByteArray& bytes);

QByteArray toByteArray(const QJsonObject& object, QJsonDocument::JsonFormat format);

/// Indented form.
QByteArray toByteArray(const QJsonObject& object);

/// A typed value for query-string text: "true"/"false" as Bool, "null" as Null, a JSON
/// number as Double, anything else as String.
QJsonValue guessValue(const QString& text);
QJsonValue guessValue(const std::string& text);

} // namespace json
