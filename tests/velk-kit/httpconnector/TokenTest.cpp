/*
 * Tests http::Token, AuthTokens and AuthTokensMap. generate should give a 40-character lower-case
 * hex value that expires the given span after the steady clock's now. testToken should reject a
 * zero-lifetime, default or reset token. In JSON a token is "value" plus whole "secs_from_epoch",
 * and AuthTokens nests two tokens under "access_token" and "refresh_token". Reading errors carry a
 * key path joined with " > ", and map reading drops members that fail rather than failing the
 * whole map.
 */
#include "httpconnector/AuthTokens.h"
#include "httpconnector/AuthUtils.h"
#include "json/JsonIo.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>

using http::AuthTokens;
using http::AuthTokensMap;
using http::Token;
using namespace std::chrono_literals;

namespace {

Token tokenAt(const QString& value, Token::TimePoint::duration sinceEpoch)
{
    // The expiration point lies sinceEpoch after the clock's epoch, so the JSON tests get fixed
    // numbers.
    return Token{value, Token::TimePoint(sinceEpoch)};
}

// Returns the key path carried by an exception of type Error, "<no key>" if it carries none, or
// "<not thrown>" when reading succeeds; any other exception escapes and fails the test.
template <typename Error, typename T>
std::string keyOfFailure(const QJsonValue& value)
{
    try {
        json::fromValue<T>(value);
    } catch (const Error& error) {
        const auto* key = boost::get_error_info<exception::json::Key>(error);
        return key ? key->toStdString() : "<no key>";
    }
    return "<not thrown>";
}

} // namespace

TEST(Token, GenerateGivesFreshHexValuesThatExpire)
{
    // before and after bracket the call, so the expiration point must lie between them plus 60 s.
    const auto before = std::chrono::steady_clock::now();
    const Token token = Token::generate(60s);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{40}$").match(token.value).hasMatch()) << token.value.toStdString();
    EXPECT_GE(token.expirationPoint, before + 60s);
    EXPECT_LE(token.expirationPoint, after + 60s);
    EXPECT_TRUE(http::testToken(token));
    // Two generated values must differ.
    EXPECT_NE(Token::generate(60s).value, token.value);

    // A zero lifetime is already expired, and a default token fails as well.
    EXPECT_FALSE(http::testToken(Token::generate(0s)));
    EXPECT_FALSE(http::testToken(Token{}));
}

TEST(Token, ResetExpiresAndClears)
{
    Token token = Token::generate(60s);
    http::resetToken(token);
    EXPECT_FALSE(http::testToken(token));
    EXPECT_TRUE(token.value.isEmpty());
}

TEST(Token, JsonKeepsWholeSeconds)
{
    const Token whole = tokenAt("abc", 1234s);
    const QJsonValue written = json::toValue(whole);
    EXPECT_EQ(written, QJsonValue(QJsonObject{{"value", "abc"}, {"secs_from_epoch", 1234}}));
    EXPECT_EQ(json::fromValue<Token>(written), whole);

    // 1234.999 s is written as 1234, so reading gives a token equal to whole and unequal to
    // fractional.
    const Token fractional = tokenAt("abc", 1234s + 999ms);
    const Token read = json::fromValue<Token>(json::toValue(fractional));
    EXPECT_NE(read, fractional);
    EXPECT_EQ(read, whole);

    // A number from another writer is truncated toward zero.
    EXPECT_EQ(json::fromValue<Token>(QJsonObject{{"value", "abc"}, {"secs_from_epoch", 1234.9}}), whole);
}

TEST(Token, JsonReadingErrorsCarryTheirKeyPath)
{
    using exception::json::MissingNode;
    using exception::json::UnexpectedType;
    // An empty object reports "value", so "value" is checked before "secs_from_epoch".
    EXPECT_EQ((keyOfFailure<MissingNode, Token>(QJsonObject{})), "value");
    EXPECT_EQ((keyOfFailure<MissingNode, Token>(QJsonObject{{"value", "abc"}})), "secs_from_epoch");
    // A number given as a string is not accepted for the seconds.
    EXPECT_EQ((keyOfFailure<UnexpectedType, Token>(QJsonObject{{"value", "abc"}, {"secs_from_epoch", "12"}})),
              "secs_from_epoch");
    EXPECT_EQ((keyOfFailure<UnexpectedType, Token>(QJsonObject{{"value", 1}, {"secs_from_epoch", 12}})), "value");
    EXPECT_THROW(json::fromValue<Token>(QJsonValue("abc")), UnexpectedType);

    const QJsonObject token{{"value", "abc"}, {"secs_from_epoch", 12}};
    // With a valid access_token, the missing member reported is "refresh_token".
    EXPECT_EQ((keyOfFailure<MissingNode, AuthTokens>(QJsonObject{{"access_token", token}})), "refresh_token");
    // "access_token" is read first, in a login reply too.
    EXPECT_EQ((keyOfFailure<MissingNode, AuthTokens>(QJsonObject{})), "access_token");
    // parseAuthResponseBody reports the same key as reading AuthTokens from a JSON value.
    try {
        http::parseAuthResponseBody("{}");
        ADD_FAILURE() << "an empty reply was read";
    } catch (const MissingNode& error) {
        const auto* key = boost::get_error_info<exception::json::Key>(error);
        EXPECT_EQ(key ? key->toStdString() : "<no key>", "access_token");
    }
    EXPECT_EQ((keyOfFailure<UnexpectedType, AuthTokens>(QJsonObject{{"access_token", 1}, {"refresh_token", 1}})),
              "access_token");
    // A failure inside a nested token is prefixed with the outer member: "access_token >
    // secs_from_epoch".
    EXPECT_EQ((keyOfFailure<MissingNode, AuthTokens>(
                  QJsonObject{{"access_token", QJsonObject{{"value", "abc"}}}, {"refresh_token", token}})),
              "access_token > secs_from_epoch");
    EXPECT_EQ((keyOfFailure<UnexpectedType, AuthTokens>(QJsonObject{{"access_token", token}, {"refresh_token", 1}})),
              "refresh_token");
}

TEST(AuthTokens, JsonRoundTrip)
{
    const AuthTokens tokens{tokenAt("access", 100s), tokenAt("refresh", 200s)};
    const QJsonValue written = json::toValue(tokens);
    EXPECT_EQ(written.toObject().keys(), (QStringList{"access_token", "refresh_token"}));
    const AuthTokens read = json::fromValue<AuthTokens>(written);
    EXPECT_EQ(read.accessToken, tokens.accessToken);
    EXPECT_EQ(read.refreshToken, tokens.refreshToken);

    // Round trip through compact JSON text, the form parseAuthResponseBody reads.
    const AuthTokens parsed =
        http::parseAuthResponseBody(json::toByteArray(written.toObject(), QJsonDocument::Compact));
    EXPECT_EQ(parsed.accessToken, tokens.accessToken);
    EXPECT_EQ(parsed.refreshToken, tokens.refreshToken);
    // Unparsable text raises InvalidJson, distinct from a parsed object that lacks a member.
    EXPECT_THROW(http::parseAuthResponseBody("{"), exception::json::InvalidJson);
    EXPECT_THROW(http::parseAuthResponseBody(R"({"access_token":{"value":"a","secs_from_epoch":1}})"),
                 exception::json::MissingNode);
}

TEST(AuthTokensMap, JsonRoundTripAndReadingSkipsBadMembers)
{
    const AuthTokensMap map{{"bob", {tokenAt("a1", 1s), tokenAt("r1", 2s)}},
                            {"alice", {tokenAt("a2", 3s), tokenAt("r2", 4s)}}};
    const QJsonValue written = json::toValue(map);
    // QJsonObject keeps its keys sorted, so "alice" precedes "bob" whatever the insertion order.
    EXPECT_EQ(written.toObject().keys(), (QStringList{"alice", "bob"}));
    EXPECT_EQ(written.toObject().value("bob"), json::toValue(map.at("bob")));
    const AuthTokensMap read = json::fromValue<AuthTokensMap>(written);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("alice").refreshToken, tokenAt("r2", 4s));

    // Bad members before, between and after the good ones, in key order.
    QJsonObject damaged = written.toObject();
    // Each added member fails differently: an empty object lacks access_token, a number and a
    // string are not objects, and a numeric access_token has the wrong type.
    damaged.insert("aaron", QJsonObject{});
    damaged.insert("beth", 5);
    damaged.insert("carol", QJsonObject{{"access_token", 1}});
    damaged.insert("dave", "not tokens");
    const AuthTokensMap partial = json::fromValue<AuthTokensMap>(damaged);
    // Reading goes on past each failed member; only alice and bob survive.
    EXPECT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial.count("alice"), 1u);
    EXPECT_EQ(partial.count("bob"), 1u);

    EXPECT_TRUE(json::fromValue<AuthTokensMap>(QJsonObject{}).empty());
    EXPECT_TRUE(json::toValue(AuthTokensMap{}).toObject().isEmpty());
    // An empty object gives an empty map, but a value that is not an object is still rejected.
    EXPECT_THROW(json::fromValue<AuthTokensMap>(QJsonArray{}), exception::json::UnexpectedType);
}
