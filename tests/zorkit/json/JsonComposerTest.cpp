/*
 * Tests json::toValue's wire forms. Unsigned 64-bit numbers become decimal strings, byte arrays
 * become padded base64, and QProcess enums become their names, with "" for an unknown value. Maps
 * become arrays of first/second objects, and sets and lists become arrays. Multimaps become
 * objects whose string values are typed by guessing and where the last duplicate wins. The tests
 * also check that fromValue reverses the byte form and that JsonObjectBuilder chains its calls.
 */
#include "json/JsonComposer.h"
#include "json/JsonParser.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>

TEST(JsonComposer, WireForms)
{
    // An unsigned long is written as a string, while the int at the end stays a number; a double
    // could not hold 18446744073709551615 exactly.
    EXPECT_EQ(json::toValue(0ul), QJsonValue("0"));
    EXPECT_EQ(json::toValue(18446744073709551615ul), QJsonValue("18446744073709551615"));
    EXPECT_EQ(json::toValue(QByteArray()), QJsonValue(""));
    EXPECT_EQ(json::toValue(QByteArray("abc")), QJsonValue("YWJj"));
    EXPECT_EQ(json::toValue(QByteArray("a")), QJsonValue("YQ=="));
    EXPECT_EQ(json::toValue(QProcess::NormalExit), QJsonValue("NormalExit"));
    EXPECT_EQ(json::toValue(QProcess::FailedToStart), QJsonValue("FailedToStart"));
    // 42 is no enumerator of ExitStatus, so it is written as the empty string.
    EXPECT_EQ(json::toValue(static_cast<QProcess::ExitStatus>(42)), QJsonValue(""));
    EXPECT_EQ(json::toValue(QString("x")), QJsonValue("x"));
    EXPECT_EQ(json::toValue(-3), QJsonValue(-3));
}

TEST(JsonComposer, BytesRoundTrip)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i) {
        all.append(static_cast<char>(i));
    }
    for (int length = 0; length <= 5; ++length) {
        SCOPED_TRACE(length);
        // Lengths 250 to 255 give each remainder modulo 3 twice and carry nearly every byte value.
        const QByteArray bytes = all.left(250 + length);
        EXPECT_EQ(json::toValue(bytes), QJsonValue(QString::fromLatin1(bytes.toBase64())));
        EXPECT_EQ(json::fromValue<QByteArray>(json::toValue(bytes)), bytes);
    }
}

TEST(JsonComposer, ContainersAndPairs)
{
    // std::map orders its keys, so "a" is written first even though it is listed second.
    const std::map<QString, int> timeouts{{"b", 2}, {"a", 1}};
    const QJsonArray written = json::toValue(timeouts).toArray();
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written.at(0).toObject(), (QJsonObject{{"first", "a"}, {"second", 1}}));
    EXPECT_EQ(written.at(1).toObject(), (QJsonObject{{"first", "b"}, {"second", 2}}));

    const QJsonArray set = json::toValue(QSet<QString>{"x"}).toArray();
    EXPECT_EQ(set, (QJsonArray{"x"}));
    EXPECT_TRUE(json::toValue(QList<QString>()).toArray().isEmpty());
}

TEST(JsonComposer, MultimapTypesItsValuesAndKeepsTheLast)
{
    // "k" appears twice and only its last value, 2, is kept, typed as a number; "0x10" is left as
    // a string.
    const std::multimap<std::string, std::string> params{{"k", "1"},       {"k", "2"},      {"flag", "true"},
                                                         {"none", "null"}, {"text", "abc"}, {"hex", "0x10"}};
    const QJsonObject written = json::toValue(params).toObject();
    EXPECT_EQ(written.value("k"), QJsonValue(2));
    EXPECT_EQ(written.value("flag"), QJsonValue(true));
    EXPECT_TRUE(written.value("none").isNull());
    EXPECT_EQ(written.value("text"), QJsonValue("abc"));
    EXPECT_EQ(written.value("hex"), QJsonValue("0x10"));
}

TEST(JsonComposer, BuilderChainsAndReplaces)
{
    // The second add of "a" replaces the first, and 2ul is written as the string "2".
    const QJsonObject built = json::JsonObjectBuilder().add("a", 1).add("b", QString("x")).add("a", 2ul);
    EXPECT_EQ(built, (QJsonObject{{"a", "2"}, {"b", "x"}}));
    EXPECT_TRUE(QJsonObject(json::JsonObjectBuilder()).isEmpty());
}
