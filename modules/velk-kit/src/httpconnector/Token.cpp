/*
 * Tokens are random 40-hex-digit values with an expiration point on the steady clock: generate()
 * makes one with a lifetime, testToken() checks that it has not expired, resetToken() expires and
 * empties it, and the JSON form holds the value and whole seconds since the steady clock's epoch.
 */
#include "httpconnector/Token.h"

#include <QCryptographicHash>
#include <QUuid>

namespace http {

namespace {

const QString valueTag = QStringLiteral("value");
const QString secsFromEpochTag = QStringLiteral("secs_from_epoch");

/// QUuid::createUuid fills its 122 random bits from QRandomGenerator::system(), the operating
/// system's generator; hashing keeps peers' 40-digit form and adds no predictability.
QString generateToken()
{
    const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLocal8Bit();
    // SHA-1 gives 20 bytes, so toHex() yields 40 lowercase hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Sha1).toHex());
}

} // namespace

Token Token::generate(Duration lifetime)
{
    Token token;
    token.value = generateToken();
    token.expirationPoint = std::chrono::steady_clock::now() + lifetime;
    return token;
}

bool testToken(const Token& token)
{
    // Expired at the expiration point itself, so a token of zero lifetime never tests valid.
    return std::chrono::steady_clock::now() < token.expirationPoint;
}

void resetToken(Token& token)
{
    // The point is set to now, so testToken() fails from here on.
    token.expirationPoint = std::chrono::steady_clock::now();
    token.value.clear();
}

bool operator==(const Token& left, const Token& right)
{
    return left.expirationPoint == right.expirationPoint && left.value == right.value;
}

bool operator!=(const Token& left, const Token& right)
{
    return !(left == right);
}

} // namespace http

QJsonValue ToJsonConverter<http::Token>::convert(const http::Token& token)
{
    // Whole seconds since the steady clock's epoch, not calendar time; any sub-second part is
    // dropped.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(token.expirationPoint.time_since_epoch());
    return QJsonObject(json::JsonObjectBuilder()
                           .add(http::valueTag, token.value)
                           .add(http::secsFromEpochTag, static_cast<int>(seconds.count())));
}

http::Token FromJsonConverter<http::Token>::get(const QJsonValue& value)
{
    const QJsonObject object = json::fromValue<QJsonObject>(value);
    http::Token token;
    token.value = json::fromObject<QString>(object, http::valueTag);
    const int seconds = json::fromObject<int>(object, http::secsFromEpochTag);
    // A token read back has a whole-second expiration point, so it compares unequal to the one
    // written unless that one was already whole.
    token.expirationPoint = http::Token::TimePoint(std::chrono::seconds(seconds));
    return token;
}
