#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <string>

namespace json {

/// The compact JSON text of the object, byte for byte as QJsonDocument::toJson(Compact) writes it
/// (members in the object's order, the same escapes, numbers and UTF-8), without the detour
/// through a QJsonDocument and a UTF-16 copy of each string.
QByteArray compactBytes(const QJsonObject& object);
std::string compactString(const QJsonObject& object);

} // namespace json
