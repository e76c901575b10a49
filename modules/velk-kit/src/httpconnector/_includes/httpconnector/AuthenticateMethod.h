#pragma once

#include "httpconnector/AuthTokens.h"
#include "httpconnector/Credentials.h"

#include <QString>

namespace http {

/// The authenticator that an application hands to a login server. The server neither owns nor
/// deletes it, and calls it from several worker threads at once.
///
/// Either operation refuses a login by throwing: an exception::http::Exception with a status and
/// a message is answered with both; any other std::exception with 500 "Internal server error".
/// The message reaches the client and the log, so it must not quote the credentials or a token.
class AuthenticateMethod
{
public:
    virtual ~AuthenticateMethod() = default;

    /// A login with "Basic": the decoded login and password. Gives the caller's new tokens.
    virtual AuthTokens loginWithCredentials(const Credentials& credentials) = 0;

    /// A login with "Bearer": the text after the scheme, unchanged (a refresh token).
    virtual AuthTokens loginWithToken(const QString& token) = 0;
};

} // namespace http
