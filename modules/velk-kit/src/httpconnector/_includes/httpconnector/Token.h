#pragma once

#include "json/JsonComposer.h"
#include "json/JsonParser.h"

#include <QString>

#include <chrono>

namespace http {

/// A random text that is valid until its expiration point. The value is a secret: it is never
/// logged.
struct Token
{
    /// On the process's monotonic clock: comparable only on the machine that made it.
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    /// The unit of token lifetimes.
    using Duration = std::chrono::seconds;

    QString value;
    TimePoint expirationPoint;

    /// A fresh value (40 lower-case hexadecimal digits drawn from the system's random source)
    /// valid for the lifetime from now.
    static Token generate(Duration lifetime);
};

/// True while now is strictly before the token's expiration point.
bool testToken(const Token& token);

/// Expires the token now and clears its value.
void resetToken(Token& token);

bool operator==(const Token& left, const Token& right);
bool operator!=(const Token& left, const Token& right);

} // namespace http

/// {"value": text, "secs_from_epoch": whole seconds from the steady clock's epoch}.
template <>
struct ToJsonConverter<http::Token>
{
    static QJsonValue convert(const http::Token& token);
};

/// The object that the writer makes; both members required, "value" read first.
template <>
struct FromJsonConverter<http::Token>
{
    static http::Token get(const QJsonValue& value);
};
