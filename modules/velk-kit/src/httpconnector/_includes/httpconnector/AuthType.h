#pragma once

#include <QString>

namespace http {

/// The schemes of an "Authorization" header.
struct AuthType
{
    enum Value
    {
        UNKNOWN = -1,
        BASIC = 0,
        BEARER = 1,
    };

    /// "Basic", "Bearer", and "Unknown" for any other value.
    static QString toString(Value value);

    /// Exactly "Basic" or "Bearer" (case-sensitive); any other text gives UNKNOWN. Never throws.
    static Value fromString(const QString& name);
};

} // namespace http
