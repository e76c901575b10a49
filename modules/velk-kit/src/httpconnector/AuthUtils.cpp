/*
 * Parses the Authorization header and Basic credentials for the server, reads the login reply for
 * the client, and checks a value for characters that would break a header line. Parse failures
 * throw HTTP errors that carry the reply status.
 */
#include "httpconnector/AuthUtils.h"

#include "httpconnector/HttpException.h"
#include "json/JsonIo.h"

#include <QStringList>

namespace http {

namespace {

constexpr int HEADER_PARTS_COUNT = 2;
constexpr int BASIC_AUTH_PARTS_COUNT = 2;

} // namespace

AuthHeaderData parseAuthHeaderParams(const std::string& headerValue)
{
    if (headerValue.empty()) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::BadRequest, "Empty auth header"));
    }
    // Runs of spaces count as one separator: "Basic  abc" gives two pieces, but "Bearer a b" gives
    // three and is refused.
    const QStringList pieces = QString::fromStdString(headerValue).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() != HEADER_PARTS_COUNT) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::BadRequest, "Auth header not complete"));
    }
    const AuthType::Value type = AuthType::fromString(pieces.at(0));
    if (type == AuthType::UNKNOWN) {
        BOOST_THROW_EXCEPTION(exception::http::responseError(HttpCode::NotAcceptable, "Auth type not supported"));
    }
    return {type, pieces.at(1)};
}

Credentials parseBasicAuthData(const QString& basicText)
{
    const QByteArray decoded = QByteArray::fromBase64(basicText.toLocal8Bit());
    // Because the split is on ':' with empty parts dropped, "user:" gives one piece and "user:a:b"
    // gives three, and both fail the count check.
    const QStringList pieces = QString::fromUtf8(decoded.constData()).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (pieces.size() != BASIC_AUTH_PARTS_COUNT) {
        BOOST_THROW_EXCEPTION(
            exception::http::responseError(HttpCode::BadRequest, "Basic auth parameters not complete"));
    }
    return {pieces.at(0), pieces.at(1)};
}

AuthTokens parseAuthResponseBody(const QByteArray& body)
{
    return json::fromValue<AuthTokens>(json::fromByteArray(body));
}

bool breaksHeaderLine(const QString& value)
{
    // The client calls this on a refresh token before placing it in the Authorization header.
    return value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0));
}

} // namespace http
