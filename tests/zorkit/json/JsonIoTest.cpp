#include "TestHelpers.h"
#include "exception/IoError.h"
#include "json/JsonIo.h"
#include "json/JsonExceptions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>
#include <csignal>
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
        {"true", true},     {"false", false}, {"null", QJsonValue::Null},
        {"2", 2},           {"-1.5", -1.5},   {"1e3", 1000},
        {"0", 0},           {"007", "007"},   {"0x10", "0x10"},
        {"+1", "+1"},       {"inf", "inf"},   {"nan", "nan"},
        {"1e999", "1e999"}, {"", ""},         {"True", "True"},
        {"abc", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::guessValue(QString(c.text)), c.expected);
        EXPECT_EQ(json::guessValue(std::string(c.text)), c.expected);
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
    const QByteArray texts[] = {"{}",
                                " \t\r\n{ \n}\n ",
                                R"({"a":"x"})",
                                R"({ "b" : "1" , "a" : "" })",
                                R"({"k":"1","k":"2"})",
                                R"({"":""})",
                                "{\"filename\":\"x.bin\",\"file_content\":" + part + "}",
                                R"({"a":"x",})",
                                R"({"a":"x" "b":"y"})",
                                R"({"a":"x"}})",
                                R"({"a":"x"} x)",
                                R"({"a":"x"}\0)",
                                R"({"a":1})",
                                R"({"a":"\u0041"})",
                                R"({"a":"\n"})",
                                R"({"a":true})",
                                R"({"a":{"b":"c"}})",
                                "{\"a\":\"\xc3\xa9\"}",
                                "{\"a\":\"\xff\"}",
                                "{\"a\":\"\x7f\"}",
                                "{\"a\":\"\t\"}",
                                "\xef\xbb\xbf{}",
                                "{\"a\"\f:\"x\"}",
                                "{\"a\":\"x",
                                "{\"a\"",
                                "{",
                                "",
                                " ",
                                "[]",
                                "\"x\"",
                                "{'a':'x'}",
                                "{a:\"x\"}"};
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
