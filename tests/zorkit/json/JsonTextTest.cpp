/*
 * Checks that json::toJsonText and json::toByteArray write the same compact text as
 * QJsonDocument::toJson with Compact, byte for byte. They run first on chosen objects and then on
 * thousands of random ones drawn from a fixed-seed std::mt19937. randomText and randomValue build
 * random trees weighted towards characters and numbers that have their own escaping or formatting.
 * The second test covers the overload that takes a key and raw bytes, comparing it with Qt's text
 * for the object after the Base64 string is inserted under that key.
 */
#include "json/JsonIo.h"
#include "json/JsonText.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <iterator>
#include <limits>
#include <random>

namespace {

QByteArray qtCompact(const QJsonObject& object)
{
    // Reference text that every case is compared against.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds text from raw UTF-16 units, so lone surrogates can appear, which valid UTF-8 input could
// not produce.
QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t unit : list) {
        text.append(QChar(unit));
    }
    return text;
}

/// Random UTF-16 text that favours the units with their own rules: controls, quotes, backslashes,
/// non-ASCII and surrogates, paired and alone.
QString randomText(std::mt19937& random)
{
    static const char16_t interesting[] = {0x00,   0x08,   0x09,   0x0A,   0x0C,   0x0D,   0x1F,  0x20,
                                           u'"',   u'\\',  u'/',   0x7F,   0x80,   0xE9,   0x7FF, 0x800,
                                           0x4E2D, 0xD83D, 0xDE00, 0xDBFF, 0xDC00, 0xFFFD, 0xFFFF};
    QString text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
        // One pick in four is any 16-bit unit, one in four is an entry of interesting, and the
        // other half is printable ASCII from 0x20 to 0x7E.
        const auto pick = random() % 4;
        text.append(QChar(pick == 0   ? static_cast<char16_t>(random() % 0x10000)
                          : pick == 1 ? interesting[random() % std::size(interesting)]
                                      : static_cast<char16_t>(0x20 + random() % 0x5F)));
    }
    return text;
}

QJsonValue randomValue(std::mt19937& random, int depth)
{
    static const double numbers[] = {0.0,
                                     -0.0,
                                     1,
                                     -1,
                                     0.1,
                                     1.5,
                                     -2.75,
                                     1e300,
                                     1e-300,
                                     2147483648.0,
                                     9007199254740992.0,
                                     9007199254740993.0,
                                     1e20,
                                     123456789.125,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity()};
    // Past depth 2 only cases 0 to 4 are drawn, so nesting stops there. Text takes two of the five
    // or seven cases, which makes it the most likely kind.
    switch (random() % (depth > 2 ? 5 : 7)) {
    case 0:
        return QJsonValue::Null;
    case 1:
        return random() % 2 == 0;
    case 2:
        // Either a listed double, including -0.0, NaN and infinity, or an integer from a 32-bit
        // draw shifted left by 0 to 39 bits.
        return random() % 2 == 0 ? QJsonValue(numbers[random() % std::size(numbers)])
                                 : QJsonValue(static_cast<qint64>(random()) << (random() % 40));
    case 3:
    case 4:
        return randomText(random);
    case 5: {
        QJsonArray array;
        // Zero to three elements; the count is drawn before any element.
        for (auto i = random() % 4; i > 0; --i) {
            array.append(randomValue(random, depth + 1));
        }
        return array;
    }
    default: {
        QJsonObject object;
        for (auto i = random() % 4; i > 0; --i) {
            // Inserting an existing key replaces its value, so an object can end up with fewer
            // members than were drawn.
            object.insert(randomText(random), randomValue(random, depth + 1));
        }
        return object;
    }
    }
}

} // namespace

TEST(JsonText, CompactTextIsQtsByteForByte)
{
    // One MiB of random bytes, stored below as a long Base64 string member.
    QByteArray base64Part(1 << 20, Qt::Uninitialized);
    std::mt19937 random(11);
    for (char& byte : base64Part) {
        byte = static_cast<char>(random());
    }
    QString controls;
    for (char16_t unit = 0; unit < 0x20; ++unit) {
        controls.append(QChar(unit));
    }
    // Text read through json::fromByteArray brings numbers beyond 64-bit integers, an exponent,
    // and an escaped lone high surrogate.
    const QJsonObject parsed = json::fromByteArray(
        R"({"z": -0.0, "f": 1.0, "big": 123456789012345678901234567890, "neg": -18446744073709551616,
            "e": 2.5e-8, "u": "\u00e9\ud83d\ude00", "s": "\ud800"})");
    struct Case
    {
        const char* name;
        QJsonObject object;
    };
    const Case cases[] = {
        {"empty", {}},
        {"reply", {{"exit_status", "NormalExit"}, {"exit_code", 0}, {"bytes_written", 1048576}}},
        {"part", {{"file_content", QString::fromLatin1(base64Part.toBase64())}, {"checksum", "AAAA"}}},
        {"controls and escapes", {{"text", controls + "\"\\/\x7f"}}},
        {"non-ASCII", {{QString::fromUtf8("cl\u00e9"), QString::fromUtf8("\u4e2d \u00e9 \U0001F600 \uFFFF")}}},
        {"surrogates alone",
         {{"high", units({0xD83D, u'x'})}, {"low", units({0xDE00})}, {"end", units({u'a', 0xDBFF})}}},
        {"nested",
         {{"a", QJsonArray{1, "x", QJsonArray{}, QJsonObject{}, QJsonValue::Null, true}},
          {"o", QJsonObject{{"k", false}}}}},
        {"parsed", parsed},
        {"numbers",
         {{"a", 0.0},
          {"b", -0.0},
          {"c", 9007199254740993.0},
          {"d", static_cast<qint64>(1) << 62},
          {"e", 1e-7},
          {"f", std::numeric_limits<double>::quiet_NaN()},
          {"g", -1e300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::toByteArray(c.object, QJsonDocument::Compact), qtCompact(c.object));
        // toJsonText's text is compared as a std::string holding the same bytes.
        EXPECT_EQ(json::toJsonText(c.object).text, qtCompact(c.object).toStdString());
    }
    // The generator continues from the state left after filling base64Part, so seed 11 fixes the
    // whole sequence.
    for (int i = 0; i < 2000; ++i) {
        // Uses a random tree when a first draw happens to be an object, and an empty object
        // otherwise; wrapped also puts scalars and random keys at the top level.
        const QJsonObject object =
            randomValue(random, 5).isObject() ? randomValue(random, 0).toObject() : QJsonObject();
        const QJsonObject wrapped{{"v", randomValue(random, 0)}, {randomText(random), randomValue(random, 1)}};
        // ASSERT stops at the first mismatch, and << i reports the iteration to replay.
        ASSERT_EQ(json::toJsonText(object).text, qtCompact(object).toStdString()) << i;
        ASSERT_EQ(json::toJsonText(wrapped).text, qtCompact(wrapped).toStdString()) << i;
    }
}

// A member of bytes written straight as Base64 lands where Qt would put the same member as a
// string, replacing one of the same name.
TEST(JsonText, BytesMemberIsWrittenAsQtWritesItsBase64)
{
    std::mt19937 random(21);
    for (int i = 0; i < 3000; ++i) {
        const QJsonObject object = randomValue(random, 0).isObject() ? randomValue(random, 1).toObject()
                                                                     : QJsonObject{{"exit_code", 0}, {"z", "x"}};
        QString key = randomText(random);
        // Every third iteration reuses an existing key of a non-empty object, so the bytes must
        // replace that member in place.
        if (i % 3 == 0 && !object.isEmpty()) {
            key = object.keys().at(static_cast<int>(random() % static_cast<unsigned>(object.size())));
        }
        // Lengths 0 to 99 cover each Base64 padding.
        QByteArray bytes(static_cast<int>(random() % 100), Qt::Uninitialized);
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        QJsonObject expected = object;
        // QJsonObject::insert replaces a member of the same name, and toJsonText must match that
        // result.
        expected.insert(key, QString::fromLatin1(bytes.toBase64()));
        ASSERT_EQ(json::toJsonText(object, key, bytes).text, qtCompact(expected).toStdString()) << i;
    }
    // A 1 MiB part checks a large Base64 member against the same rule.
    const QByteArray part(1 << 20, 'p');
    const QJsonObject reply{{"exit_status", "NormalExit"}, {"exit_code", 0}, {"checksum", "AAAA"}};
    QJsonObject expected = reply;
    expected.insert("file_content", QString::fromLatin1(part.toBase64()));
    EXPECT_EQ(json::toJsonText(reply, "file_content", part).text, qtCompact(expected).toStdString());
}
