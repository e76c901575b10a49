#pragma once

#include "json/JsonComposer.h"
#include "json/JsonParser.h"

#include <QString>

namespace http {

/// A login with its password. The password is a secret: it has no JSON form and is never logged.
struct Credentials
{
    QString login;
    QString password;
};

} // namespace http

/// {"login": login}; the password is never written.
template <>
struct ToJsonConverter<http::Credentials>
{
    static QJsonValue convert(const http::Credentials& credentials);
};

/// An object with the required string "login"; the password comes back empty.
template <>
struct FromJsonConverter<http::Credentials>
{
    static http::Credentials get(const QJsonValue& value);
};
