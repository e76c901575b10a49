#pragma once

#include "httpconnector/Token.h"

#include <QMetaType>
#include <QString>

#include <map>

namespace http {

/// Member names of the login reply.
constexpr const char* ACCESS_TOKEN = "access_token";
constexpr const char* REFRESH_TOKEN = "refresh_token";

/// What a login gives: the token that opens guarded routes and the one that renews both.
struct AuthTokens
{
    Token accessToken;
    Token refreshToken;
};

/// Ordered by the key text.
using AuthTokensMap = std::map<QString, AuthTokens>;

} // namespace http

Q_DECLARE_METATYPE(http::AuthTokens)

/// {"access_token": token, "refresh_token": token}: the body of a successful login reply.
template <>
struct ToJsonConverter<http::AuthTokens>
{
    static QJsonValue convert(const http::AuthTokens& tokens);
};

/// Both members required, "access_token" read first; errors carry the path into the token.
template <>
struct FromJsonConverter<http::AuthTokens>
{
    static http::AuthTokens get(const QJsonValue& value);
};

/// One member per entry, named by its key.
template <>
struct ToJsonConverter<http::AuthTokensMap>
{
    static QJsonValue convert(const http::AuthTokensMap& map);
};

/// An object; a member whose value is not AuthTokens is skipped and the rest are read.
template <>
struct FromJsonConverter<http::AuthTokensMap>
{
    static http::AuthTokensMap get(const QJsonValue& value);
};
