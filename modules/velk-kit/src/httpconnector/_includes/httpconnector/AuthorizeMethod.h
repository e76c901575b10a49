#pragma once

#include "httpconnector/Permissions.h"

#include <QString>

namespace http {

/// The authoriser that an application hands to a server to guard its routes. The server
/// neither owns nor deletes it, and calls it from several worker threads at once.
class AuthorizeMethod
{
public:
    virtual ~AuthorizeMethod() = default;

    /// The groups of the caller that the access token identifies; empty permissions for a
    /// token that is unknown, expired or otherwise not valid.
    virtual Permissions getPermissions(const QString& accessToken) = 0;
};

} // namespace http
