/*
 * Tests the auth helpers: AuthType's name mapping, the JSON form of Credentials, and the parsing
 * of an Authorization value and of Basic parameters. refusalOf turns a thrown http exception into
 * a Refusal holding its status and message. Each table row can therefore state its expected status
 * and text, with Ok and an empty message meaning the call returned.
 */
#include "httpconnector/AuthUtils.h"
#include "httpconnector/HttpException.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <functional>
#include <string>

using http::AuthType;
using http::Credentials;
using http::HttpCode;

namespace {

struct Refusal
{
    HttpCode status = HttpCode::Ok; ///< Ok when nothing was thrown
    std::string message;
};

// Catches only exception::http::Exception; any other exception escapes and fails the test.
Refusal refusalOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const exception::http::Exception& error) {
        return {exception::http::responseErrorStatus(error), exception::http::responseErrorMessage(error)};
    }
    return {};
}

// Latin-1 is enough, since Base64 output is plain ASCII.
QString base64(const QByteArray& text)
{
    return QString::fromLatin1(text.toBase64());
}

} // namespace

TEST(AuthType, NamesAndValues)
{
    EXPECT_EQ(AuthType::toString(AuthType::BASIC), "Basic");
    EXPECT_EQ(AuthType::toString(AuthType::BEARER), "Bearer");
    EXPECT_EQ(AuthType::toString(AuthType::UNKNOWN), "Unknown");
    // A value outside the enum also maps to "Unknown".
    EXPECT_EQ(AuthType::toString(static_cast<AuthType::Value>(7)), "Unknown");

    EXPECT_EQ(AuthType::fromString("Basic"), AuthType::BASIC);
    EXPECT_EQ(AuthType::fromString("Bearer"), AuthType::BEARER);
    // Matching is exact and case-sensitive, with no trimming; every other spelling gives UNKNOWN.
    for (const char* other : {"Unknown", "basic", "BEARER", "", " Bearer", "Digest"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(AuthType::fromString(other), AuthType::UNKNOWN);
    }
}

TEST(Credentials, JsonFormHoldsTheLoginOnly)
{
    // The password is never written to JSON, so reading the result back gives an empty password.
    const QJsonValue written = json::toValue(Credentials{"alice", "secret"});
    EXPECT_EQ(written, QJsonValue(QJsonObject{{"login", "alice"}}));
    const Credentials read = json::fromValue<Credentials>(written);
    EXPECT_EQ(read.login, "alice");
    EXPECT_TRUE(read.password.isEmpty());

    // A missing login throws MissingNode naming the key; a non-string login, or a value that is
    // not an object, throws UnexpectedType.
    try {
        json::fromValue<Credentials>(QJsonObject{{"password", "secret"}});
        FAIL() << "credentials without a login were read";
    } catch (const exception::json::MissingNode& error) {
        EXPECT_EQ(*boost::get_error_info<exception::json::Key>(error), "login");
    }
    EXPECT_THROW(json::fromValue<Credentials>(QJsonObject{{"login", 1}}), exception::json::UnexpectedType);
    EXPECT_THROW(json::fromValue<Credentials>(QJsonValue("alice")), exception::json::UnexpectedType);
}

TEST(AuthUtils, ParseAuthHeaderParams)
{
    struct Case
    {
        const char* value;
        AuthType::Value type;
        const char* text;
        Refusal refusal;
    };
    const Refusal incomplete{HttpCode::BadRequest, "Auth header not complete"};
    const Refusal unsupported{HttpCode::NotAcceptable, "Auth type not supported"};
    // Outer spaces and runs of spaces are accepted, but a tab does not separate, and three pieces
    // are incomplete. An empty value has its own message, while a blank one is incomplete. Scheme
    // names are case-sensitive, so "bearer" is unsupported.
    const Case cases[] = {
        {"Bearer abc", AuthType::BEARER, "abc", {}},
        {"  Basic   dXNlcjpwdw==  ", AuthType::BASIC, "dXNlcjpwdw==", {}},
        {"Bearer t\xc3\xb6ken", AuthType::BEARER, "t\xc3\xb6ken", {}},
        {"", AuthType::UNKNOWN, "", {HttpCode::BadRequest, "Empty auth header"}},
        {"   ", AuthType::UNKNOWN, "", incomplete},
        {"Bearer", AuthType::UNKNOWN, "", incomplete},
        {"Bearer abc def", AuthType::UNKNOWN, "", incomplete},
        {"Bearer\tabc", AuthType::UNKNOWN, "", incomplete},
        {"bearer abc", AuthType::UNKNOWN, "", unsupported},
        {"Unknown abc", AuthType::UNKNOWN, "", unsupported},
        {"Digest abc", AuthType::UNKNOWN, "", unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        http::AuthHeaderData parsed;
        const Refusal refusal = refusalOf([&parsed, &c]() { parsed = http::parseAuthHeaderParams(c.value); });
        EXPECT_EQ(refusal.status, c.refusal.status);
        EXPECT_EQ(refusal.message, c.refusal.message);
        // parsed is checked only on success, since a refused call leaves it default.
        if (c.refusal.status == HttpCode::Ok) {
            EXPECT_EQ(std::get<0>(parsed), c.type);
            EXPECT_EQ(std::get<1>(parsed), QString::fromUtf8(c.text));
        }
    }
}

TEST(AuthUtils, ParseBasicAuthData)
{
    struct Case
    {
        const char* name;
        QString text; ///< as it follows "Basic"
        const char* login; ///< none when refused
        const char* password;
    };
    // Decoded text is split at runs of colons with empty pieces dropped, and exactly two pieces
    // must remain: "alice::secret" gives two, "alice:se:cret" three. Decoding stops at a NUL and
    // skips characters outside the alphabet, so "al\0ice:secret" becomes "al", has no colon, and
    // is refused.
    const Case cases[] = {
        {"login and password", base64("alice:secret"), "alice", "secret"},
        {"colons in a row count as one", base64("alice::secret"), "alice", "secret"},
        {"outer colons are dropped", base64(":alice:secret:"), "alice", "secret"},
        {"UTF-8", base64("j\xc3\xbcrgen:p\xc3\xa4ss"), "j\xc3\xbcrgen", "p\xc3\xa4ss"},
        {"text after a NUL is ignored", base64(QByteArray("alice:secret\0junk", 17)), "alice", "secret"},
        {"characters outside the alphabet are skipped", "YWxp Y2U6\nc2VjcmV0MQ==", "alice", "secret1"},
        {"padding may be missing", "YWqhT4P1u9WsngH4UP", "alice", "secret1"},
        {"empty password", base64("alice:"), nullptr, nullptr},
        {"empty login", base64(":secret"), nullptr, nullptr},
        {"no colon", base64("alice"), nullptr, nullptr},
        {"colon in the password", base64("alice:se:cret"), nullptr, nullptr},
        {"NUL in the login", base64(QByteArray("al\0ice:secret", 13)), nullptr, nullptr},
        {"empty text", "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials parsed;
        const Refusal refusal = refusalOf([&parsed, &c]() { parsed = http::parseBasicAuthData(c.text); });
        // A null login marks a row that must be refused with 400.
        if (c.login == nullptr) {
            EXPECT_EQ(refusal.status, HttpCode::BadRequest);
            EXPECT_EQ(refusal.message, "Basic auth parameters not complete");
        } else {
            EXPECT_EQ(refusal.status, HttpCode::Ok);
            EXPECT_EQ(parsed.login, QString::fromUtf8(c.login));
            EXPECT_EQ(parsed.password, QString::fromUtf8(c.password));
        }
    }
}
