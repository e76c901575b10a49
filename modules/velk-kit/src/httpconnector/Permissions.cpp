/*
 * Permissions are a set of groups: two match when they share at least one group, the UNAUTHORIZED
 * group marks an unauthorized holder, and the JSON form is an object with the groups under
 * "groups".
 */
#include "httpconnector/Permissions.h"

namespace http {

namespace {

const QString groupsTag = QStringLiteral("groups");

} // namespace

const Permissions::Group Permissions::UNAUTHORIZED = QStringLiteral("UNAUTHORIZED");

bool Permissions::match(const Permissions& other) const
{
    // One common group is enough; a side with no groups shares none, so it matches nothing.
    return groups.intersects(other.groups);
}

bool Permissions::unauthorized() const
{
    return groups.contains(UNAUTHORIZED);
}

bool Permissions::empty() const
{
    return groups.isEmpty();
}

} // namespace http

QJsonValue ToJsonConverter<http::Permissions>::convert(const http::Permissions& permissions)
{
    return QJsonObject(json::JsonObjectBuilder().add(http::groupsTag, permissions.groups));
}

http::Permissions FromJsonConverter<http::Permissions>::get(const QJsonValue& value)
{
    const QJsonObject object = json::fromValue<QJsonObject>(value);
    return http::Permissions{json::fromObject<http::Permissions::Groups>(object, http::groupsTag)};
}
