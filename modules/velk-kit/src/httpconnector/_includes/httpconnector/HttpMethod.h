#pragma once

#include <QString>

// <arpa/nameser_compat.h> defines DELETE as a macro.
#undef DELETE

namespace http {

/// The request methods that routes and calls use, with their names.
struct HttpMethod
{
    enum Value
    {
        UNDEFINED = 0,
        PUT = 1,
        GET = 2,
        POST = 3,
        DELETE = 4,
        COUNT = 5, ///< closes the range; has no name
    };

    /// The method's name ("PUT", "GET", ...); COUNT and values outside the range throw
    /// exception::InvalidValue.
    static QString toString(Value value);

    /// The method named exactly (case-sensitive, no trimming) by the text; any other text
    /// throws exception::InvalidValue.
    static Value fromString(const QString& name);
};

} // namespace http
