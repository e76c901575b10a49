#pragma once

#include "httpconnector/HttpMethod.h"
#include "httpconnector/Permissions.h"

#include <QString>

namespace http {

/// One route of a server: what it answers, where, and who may call it.
struct HttpRoute
{
    HttpMethod::Value method = HttpMethod::UNDEFINED;
    /// The route's name below the API root, without a leading slash ("info").
    QString path;
    Permissions permissions;
};

/// Orders by path (UTF-16 code units, case-sensitive), then by method; permissions take no
/// part, so a path and method can be registered once whatever the permissions.
bool operator<(const HttpRoute& left, const HttpRoute& right);

/// The URL path at which a route is served: "/api/v<version>/<path>", the path unchanged.
inline QString resolvePath(int version, const QString& path)
{
    return QStringLiteral("/api/v%1/%2").arg(version).arg(path);
}

} // namespace http
