/*
 * Converts credentials to and from JSON that holds only the login, under one key. Nothing else is
 * written, and reading sets the second field to a default QString.
 */
#include "httpconnector/Credentials.h"

namespace http {

namespace {

const QString loginTag = QStringLiteral("login");

} // namespace

} // namespace http

QJsonValue ToJsonConverter<http::Credentials>::convert(const http::Credentials& credentials)
{
    return QJsonObject(json::JsonObjectBuilder().add(http::loginTag, credentials.login));
}

http::Credentials FromJsonConverter<http::Credentials>::get(const QJsonValue& value)
{
    const QJsonObject object = json::fromValue<QJsonObject>(value);
    return http::Credentials{json::fromObject<QString>(object, http::loginTag), QString()};
}
