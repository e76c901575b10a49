#pragma once

#include "json/JsonComposer.h"
#include "json/JsonParser.h"

#include <QSet>
#include <QString>

namespace http {

/// The permission groups that a route requires, or that an authoriser grants to a caller.
struct Permissions
{
    using Group = QString;
    using Groups = QSet<Group>;

    /// A route whose groups hold this one is served without a token.
    static const Group UNAUTHORIZED;

    Groups groups;

    /// True when both sets share at least one group; an empty set matches nothing.
    bool match(const Permissions& other) const;

    /// True when the groups hold UNAUTHORIZED (exactly, case included).
    bool unauthorized() const;

    bool empty() const;
};

} // namespace http

/// {"groups": [names]}.
template <>
struct ToJsonConverter<http::Permissions>
{
    static QJsonValue convert(const http::Permissions& permissions);
};

/// An object with the required member "groups", an array of strings; repeated names collapse.
template <>
struct FromJsonConverter<http::Permissions>
{
    static http::Permissions get(const QJsonValue& value);
};
