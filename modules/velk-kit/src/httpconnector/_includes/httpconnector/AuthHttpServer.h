#pragma once

#include "httpconnector/HttpServer.h"

#include <gsl/pointers>

namespace http {

class AuthenticateMethod;

/// An HttpServer with a login route of its own: POST resolvePath(1, "login"). The caller sends
/// "Authorization" with Basic credentials or a Bearer (refresh) token and no body; the
/// authenticator turns them into fresh tokens, answered as {"access_token", "refresh_token"}
/// in "application/json". A refusal is answered with its status and its short message alone,
/// in "text/plain".
///
/// The login route is open to all and bypasses the request wrapper (no authorisation, content
/// type, query or body); every route added through addRoute is guarded by the authoriser.
/// Both objects are not owned and must outlive the server.
class AuthHttpServer : public HttpServer
{
    Q_OBJECT

public:
    AuthHttpServer(const ConnectionSettings& settings, gsl::not_null<AuthenticateMethod*> authenticateMethod,
                   gsl::not_null<AuthorizeMethod*> authorizeMethod, QObject* parent);
    ~AuthHttpServer() override;

private:
    /// Runs on worker threads, for several logins at once. Static, with the authenticator
    /// passed in: a login that arrives while this object is being destroyed (the base class
    /// stops serving only in its own destructor) must not reach the destroyed part.
    static void loginHandler(AuthenticateMethod& authenticator, const Request& request, Response& response);

    gsl::not_null<AuthenticateMethod*> m_authenticateMethod;
};

} // namespace http
