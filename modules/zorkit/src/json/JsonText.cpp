/*
 * Builds JsonText holding compact JSON for an object, optionally with one extra member of
 * base64-encoded bytes.
 */
#include "json/JsonText.h"

#include "JsonWriter.h"

namespace json {

JsonText toJsonText(const QJsonObject& object)
{
    return {compactString(object)};
}

JsonText toJsonText(const QJsonObject& object, const QString& key, const QByteArray& bytes)
{
    const BytesMember member{key, bytes};
    return {compactString(object, &member)};
}

} // namespace json
