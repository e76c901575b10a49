#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <string>

namespace json {

/// The compact text of one JSON object, ready to go out as a reply body.
struct JsonText
{
    std::string text;
};

/// The text of the object, byte for byte as toByteArray(object, QJsonDocument::Compact) gives it.
JsonText toJsonText(const QJsonObject& object);

/// The text of the object with one more member, key holding the Base64 text of bytes (in place of
/// a member of that name): what QJsonDocument would write for that object, with the Base64 text
/// encoded straight into the output instead of passing through a QString and a JSON value. For
/// replies that carry several MiB of bytes.
JsonText toJsonText(const QJsonObject& object, const QString& key, const QByteArray& bytes);

} // namespace json
