/*
 * Adds a login route to the HTTP server. The handler reads the Authorization header and passes
 * Basic credentials or a Bearer token to the authenticator. It answers 200 with the tokens as
 * compact JSON or, on any std::exception, with that error's status and short message as plain
 * text. The route is registered with the UNAUTHORIZED permission, so it can be called before a
 * client holds tokens.
 */
#include "httpconnector/AuthHttpServer.h"

#include "httpconnector/AuthUtils.h"
#include "httpconnector/AuthenticateMethod.h"
#include "httpconnector/Definitions.h"
#include "httpconnector/HttpException.h"
#include "httpconnector/Httplib.h"
#include "json/JsonIo.h"
#include "log/Log2.h"

#include <exception>
#include <tuple>

namespace http {

namespace {

const std::string jsonContentType = "application/json";
const std::string textContentType = "text/plain";

} // namespace

AuthHttpServer::AuthHttpServer(const ConnectionSettings& settings,
                               gsl::not_null<AuthenticateMethod*> authenticateMethod,
                               gsl::not_null<AuthorizeMethod*> authorizeMethod, QObject* parent)
    : HttpServer(settings, authorizeMethod, parent)
    , m_authenticateMethod(authenticateMethod)
{
    const QString path = registerRoute(HttpRoute{HttpMethod::POST, loginPath, {{Permissions::UNAUTHORIZED}}});
    m_server->Post(path.toLatin1().toStdString(),
                   [authenticator = m_authenticateMethod.get()](const Request& request, Response& response) {
                       loginHandler(*authenticator, request, response);
                   });
    LOG_DEBUG << "Registered route " << loginPath;
}

AuthHttpServer::~AuthHttpServer() = default;

void AuthHttpServer::loginHandler(AuthenticateMethod& authenticator, const Request& request, Response& response)
{
    LOG_INFO << "Authentication request from " << request.remote_addr << ":" << request.remote_port;
    try {
        // Throws BadRequest for an empty or incomplete header and NotAcceptable for an unknown
        // scheme; the catch below turns either into the reply.
        const auto [type, text] = parseAuthHeaderParams(getAuthHeaderValue(request));
        AuthTokens tokens;
        switch (type) {
        case AuthType::BASIC:
            tokens = authenticator.loginWithCredentials(parseBasicAuthData(text));
            break;
        case AuthType::BEARER:
            tokens = authenticator.loginWithToken(text);
            break;
        default:
            // Covers any type other than the two handled, with the same reply as an unknown
            // scheme.
            BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::NotAcceptable, "Auth type not supported"));
        }
        const QByteArray body = json::toByteArray(json::toValue(tokens).toObject(), QJsonDocument::Compact);
        response.set_content(body.constData(), static_cast<std::size_t>(body.size()), jsonContentType);
        response.status = static_cast<int>(HttpCode::Ok);
    } catch (const std::exception& error) {
        // The short message only: a diagnostic text may quote what the authenticator was given.
        const HttpCode status = exception::http::responseErrorStatus(error);
        const std::string message = exception::http::responseErrorMessage(error);
        response.status = static_cast<int>(status);
        response.set_content(message, textContentType);
        LOG_WARNING << "Auth exception with code " << static_cast<int>(status) << ": " << message;
    }
}

} // namespace http
