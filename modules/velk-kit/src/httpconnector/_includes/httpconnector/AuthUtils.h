#pragma once

#include "httpconnector/AuthTokens.h"
#include "httpconnector/AuthType.h"
#include "httpconnector/Credentials.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <tuple>

namespace http {

/// A parsed "Authorization" header: the scheme, then the text after it (a token for Bearer,
/// the Base64 credentials for Basic).
using AuthHeaderData = std::tuple<AuthType::Value, QString>;

/// Splits a header value at spaces (runs of them and spaces around count as one; a tab does
/// not separate). Refusals are exception::http::Exception with status and message: an empty
/// value 400 "Empty auth header", not two pieces 400 "Auth header not complete", a scheme
/// other than "Basic" and "Bearer" 406 "Auth type not supported". No refusal quotes the value.
AuthHeaderData parseAuthHeaderParams(const std::string& headerValue);

/// Decodes the text after "Basic" leniently, as peers send it: characters outside the Base64
/// alphabet are skipped and the decoded text ends at its first NUL. It must then split at ":"
/// (runs of them count as one) into exactly a login and a password, else 400
/// "Basic auth parameters not complete"; so neither may be empty nor the password hold a ":".
Credentials parseBasicAuthData(const QString& basicText);

/// Reads a login reply body; JSON errors leave as they came.
AuthTokens parseAuthResponseBody(const QByteArray& body);

/// Whether a value holds CR, LF or NUL. cpp-httplib writes a header value as it is: such a value
/// would end the header line and let it add headers, or a second request, of its own.
bool breaksHeaderLine(const QString& value);

} // namespace http
