#include "TestHelpers.h"
#include "exception/IoError.h"
#include "json/JsonIo.h"
#include "json/JsonExceptions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <csignal>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

using testsupport::writeFile;

TEST(JsonIo, FileRoundTripReplacesTheWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.json");
    writeFile(path, QByteArray(4096, ' ') + "{\"old\": true}");

    const QJsonObject object{{"name", QString::fromUtf8("\u0436")}, {"port", 80}};
    json::toFile(object, path);
    EXPECT_EQ(json::fromFile(path), object);
    // Nothing but the file itself is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
}

TEST(JsonIo, FileErrors)
{
    QTemporaryDir dir;
    EXPECT_THROW(json::fromFile(dir.filePath("absent.json")), exception::IoError);
    EXPECT_THROW(json::toFile(QJsonObject(), dir.filePath("no/such/dir.json")), exception::IoError);

    writeFile(dir.filePath("bad.json"), "{\"a\": ");
    try {
        json::fromFile(dir.filePath("bad.json"));
        FAIL() << "malformed file accepted";
    } catch (const exception::json::UnexpectedValue& error) {
        EXPECT_EQ(*boost::get_error_info<exception::FilePath>(error), dir.filePath("bad.json"));
    }
    writeFile(dir.filePath("array.json"), "[1]");
    EXPECT_THROW(json::fromFile(dir.filePath("array.json")), exception::json::UnexpectedType);
}

TEST(JsonIo, AFailedWriteKeepsTheOldFile)
{
    // A full disk, without root: a file-size limit makes writes past it fail with EFBIG.
    constexpr rlim_t sizeLimit = 1024;
    struct Case
    {
        const char* name;
        int contentSize;
    };
    // Under the write buffer's size the failure only shows when the buffer is flushed.
    const Case cases[] = {{"buffered", 8 * 1024}, {"written at once", 256 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("settings.json");
        const QByteArray old = "{\"old\": true}";
        writeFile(path, old);
        const QJsonObject large{{"text", QString(c.contentSize, 'x')}};

        const auto writeUnderLimit = [&large, &path, sizeLimit] {
            const rlimit limit{sizeLimit, sizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
            try {
                json::toFile(large, path);
            } catch (const exception::IoError&) {
                ::_exit(3);
            }
            ::_exit(0);
        };
        EXPECT_EXIT(writeUnderLimit(), ::testing::ExitedWithCode(3), "");
        const QByteArray now = testsupport::readFile(path);
        EXPECT_TRUE(now == old) << "the file now holds " << now.size() << " bytes";
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
    }
}

TEST(JsonIo, FromByteArrayKinds)
{
    EXPECT_EQ(json::fromByteArray("{\"a\":1}"), (QJsonObject{{"a", 1}}));
    EXPECT_THROW(json::fromByteArray(""), exception::json::UnexpectedValue);
    EXPECT_THROW(json::fromByteArray("{"), exception::json::UnexpectedValue);
    EXPECT_THROW(json::fromByteArray("not json"), exception::json::UnexpectedValue);
    EXPECT_THROW(json::fromByteArray("[]"), exception::json::UnexpectedType);
    EXPECT_THROW(json::fromByteArray("\"text\""), exception::json::InvalidJson);
    EXPECT_EQ(json::toByteArray(QJsonObject{{"b", 1}, {"a", "x"}}, QJsonDocument::Compact), "{\"a\":\"x\",\"b\":1}");
}

TEST(JsonIo, GuessValue)
{
    struct Case
    {
        const char* text;
        QJsonValue expected;
    };
    const Case cases[] = {
        {"true", true},      {"false", false},   {"null", QJsonValue::Null}, {"2", 2},
        {"-1.5", -1.5},      {"1e3", 1000},      {"0", 0},                   {"007", "007"},
        {"0x10", "0x10"},    {"+1", "+1"},       {"inf", "inf"},             {"nan", "nan"},
        {"1e999", "1e999"},  {"", ""},           {"True", "True"},           {"abc", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::guessValue(QString(c.text)), c.expected);
        EXPECT_EQ(json::guessValue(std::string(c.text)), c.expected);
    }
}

namespace {

QByteArray qtCompact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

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
    static const char16_t interesting[] = {0x00, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x20, u'"', u'\\', u'/',
                                           0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x4E2D, 0xD83D, 0xDE00, 0xDBFF,
                                           0xDC00, 0xFFFD, 0xFFFF};
    QString text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
        const auto pick = random() % 4;
        text.append(QChar(pick == 0 ? static_cast<char16_t>(random() % 0x10000)
                                    : pick == 1 ? interesting[random() % std::size(interesting)]
                                                : static_cast<char16_t>(0x20 + random() % 0x5F)));
    }
    return text;
}

QJsonValue randomValue(std::mt19937& random, int depth)
{
    static const double numbers[] = {0.0, -0.0, 1, -1, 0.1, 1.5, -2.75, 1e300, 1e-300, 2147483648.0,
                                     9007199254740992.0, 9007199254740993.0, 1e20, 123456789.125,
                                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    switch (random() % (depth > 2 ? 5 : 7)) {
    case 0:
        return QJsonValue::Null;
    case 1:
        return random() % 2 == 0;
    case 2:
        return random() % 2 == 0 ? QJsonValue(numbers[random() % std::size(numbers)])
                                 : QJsonValue(static_cast<qint64>(random()) << (random() % 40));
    case 3:
    case 4:
        return randomText(random);
    case 5: {
        QJsonArray array;
        for (auto i = random() % 4; i > 0; --i) {
            array.append(randomValue(random, depth + 1));
        }
        return array;
    }
    default: {
        QJsonObject object;
        for (auto i = random() % 4; i > 0; --i) {
            object.insert(randomText(random), randomValue(random, depth + 1));
        }
        return object;
    }
    }
}

} // namespace

TEST(JsonIo, CompactTextIsQtsByteForByte)
{
    QByteArray base64Part(1 << 20, Qt::Uninitialized);
    std::mt19937 random(11);
    for (char& byte : base64Part) {
        byte = static_cast<char>(random());
    }
    QString controls;
    for (char16_t unit = 0; unit < 0x20; ++unit) {
        controls.append(QChar(unit));
    }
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
        {"surrogates alone", {{"high", units({0xD83D, u'x'})}, {"low", units({0xDE00})}, {"end", units({u'a', 0xDBFF})}}},
        {"nested", {{"a", QJsonArray{1, "x", QJsonArray{}, QJsonObject{}, QJsonValue::Null, true}}, {"o", QJsonObject{{"k", false}}}}},
        {"parsed", parsed},
        {"numbers", {{"a", 0.0}, {"b", -0.0}, {"c", 9007199254740993.0}, {"d", static_cast<qint64>(1) << 62},
                     {"e", 1e-7}, {"f", std::numeric_limits<double>::quiet_NaN()}, {"g", -1e300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::toByteArray(c.object, QJsonDocument::Compact), qtCompact(c.object));
        EXPECT_EQ(json::toCompactString(c.object), qtCompact(c.object).toStdString());
    }
    for (int i = 0; i < 2000; ++i) {
        const QJsonObject object = randomValue(random, 5).isObject() ? randomValue(random, 0).toObject() : QJsonObject();
        const QJsonObject wrapped{{"v", randomValue(random, 0)}, {randomText(random), randomValue(random, 1)}};
        ASSERT_EQ(json::toCompactString(object), qtCompact(object).toStdString()) << i;
        ASSERT_EQ(json::toCompactString(wrapped), qtCompact(wrapped).toStdString()) << i;
    }
}

namespace {

/// What Qt's parser makes of the text: the object, or nothing when it refuses the text or finds
/// no object in it.
std::optional<QJsonObject> qtObject(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

std::optional<QJsonObject> readObject(const QByteArray& text)
{
    try {
        return json::fromByteArray(text);
    } catch (const exception::json::InvalidJson&) {
        return std::nullopt;
    }
}

} // namespace

// Requests of the common shape are read without Qt's parser: every text, in that shape or near it,
// must still read as Qt reads it.
TEST(JsonIo, FromByteArrayReadsAsQt)
{
    const QByteArray part = "\"" + QByteArray(1 << 20, 'A') + "\"";
    const QByteArray texts[] = {
        "{}", " \t\r\n{ \n}\n ", R"({"a":"x"})", R"({ "b" : "1" , "a" : "" })", R"({"k":"1","k":"2"})",
        R"({"":""})", "{\"filename\":\"x.bin\",\"file_content\":" + part + "}",
        R"({"a":"x",})", R"({"a":"x" "b":"y"})", R"({"a":"x"}})", R"({"a":"x"} x)", R"({"a":"x"}\0)",
        R"({"a":1})", R"({"a":"\u0041"})", R"({"a":"\n"})", R"({"a":true})", R"({"a":{"b":"c"}})",
        "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\xff\"}", "{\"a\":\"\x7f\"}", "{\"a\":\"\t\"}", "\xef\xbb\xbf{}",
        "{\"a\"\f:\"x\"}", "{\"a\":\"x", "{\"a\"", "{", "", " ", "[]", "\"x\"", "{'a':'x'}", "{a:\"x\"}"};
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.left(60).toStdString());
        EXPECT_EQ(readObject(text), qtObject(text));
    }
    std::mt19937 random(3);
    const char alphabet[] = "{}[]\":, \t\n\\abc019u\x7f\xc3\xa9";
    for (int i = 0; i < 20000; ++i) {
        QByteArray text = R"({"name" : "v a l", "b":"", "c" :"0"})";
        for (auto edits = random() % 3 + 1; edits > 0; --edits) {
            const auto at = static_cast<int>(random() % static_cast<unsigned>(text.size()));
            const char c = alphabet[random() % (sizeof(alphabet) - 1)];
            random() % 2 == 0 ? (void)text.insert(at, c) : (void)(text[at] = c);
        }
        ASSERT_EQ(readObject(text), qtObject(text)) << text.toStdString();
    }
}
