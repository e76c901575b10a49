#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>

namespace json {

/// A member whose value is written as the Base64 text of bytes, straight into the output.
struct BytesMember
{
    const QString& key;
    const QByteArray& bytes;
};

/// The compact JSON text of the object, byte for byte as QJsonDocument::toJson(Compact) writes it
/// (members in the object's order, the same escapes, numbers and UTF-8), without the detour
/// through a QJsonDocument and a UTF-16 copy of each string. With extra, the text of the object
/// that has that member too, as a string holding the Base64 text.
QByteArray compactBytes(const QJsonObject& object);
std::string compactString(const QJsonObject& object, const BytesMember* extra = nullptr);

} // namespace json
