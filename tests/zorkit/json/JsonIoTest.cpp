#include "TestHelpers.h"
#include "exception/IoError.h"
#include "json/JsonIo.h"
#include "json/JsonExceptions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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
    // Key orders, repeated keys and keys that share their first eight characters, inside and
    // outside the flat shape.
    const QByteArray keyTexts[] = {R"({"c":"1","b":"2","a":"3"})",
                                   R"({"c":"1","b":"2","b":"3","a":"4"})",
                                   R"({"b":"1","a":"2","b":"3"})",
                                   R"({"b":"1","a":"2","b":"3","a":"4"})",
                                   R"({ "b" : "1" ,"a":"2" , "b" : "3" })",
                                   R"({"abcdefghij":"1","abcdefghi":"2","abcdefgh":"3","abcdefghik":"4"})",
                                   R"({"abcdefgh":"1","abcdefgh ":"2","abcdefgh":"3"})",
                                   R"({" ":"1","":"2","~":"3","!":"4"})",
                                   R"({"b":"1","\u0061":"2"})",
                                   R"({"b":"1","a":"\u00e9","b":"x"})",
                                   "{\"b\":\"1\",\"a\":\"\xc3\xa9\",\"b\":\"x\"}",
                                   "{\"\xc3\xa9\":\"1\",\"a\":\"2\"}",
                                   R"({"b":"1","a":2,"b":"3"})"};
    for (const QByteArray& text : keyTexts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(readObject(text), qtObject(text));
    }
    std::mt19937 random(3);
    const char alphabet[] = "{}[]\":, \t\n\\abc019u\x7f\xc3\xa9";
    const QByteArray seeds[] = {R"({"name" : "v a l", "b":"", "c" :"0"})", R"({"b":"1","abcdefghi":"2","b":"3"})"};
    for (int i = 0; i < 20000; ++i) {
        QByteArray text = seeds[i % 2];
        for (auto edits = random() % 3 + 1; edits > 0; --edits) {
            const auto at = static_cast<int>(random() % static_cast<unsigned>(text.size()));
            const char c = alphabet[random() % (sizeof(alphabet) - 1)];
            random() % 2 == 0 ? (void)text.insert(at, c) : (void)(text[at] = c);
        }
        ASSERT_EQ(readObject(text), qtObject(text)) << text.toStdString();
    }
}

namespace {

/// A flat object whose member i is "k<keys[i]>":"v<i>", and what it must read as: each key
/// with the value of its last member.
struct FlatObject
{
    QByteArray text;
    QJsonObject expected;
};

FlatObject flatObject(const std::vector<int>& keys)
{
    FlatObject object;
    // By the keys' text, the order QJsonObject keeps: the expected object is built by appending.
    std::map<QByteArray, int> last;
    object.text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QByteArray key = "k" + QByteArray::number(keys[i]);
        object.text += (i == 0 ? "\"" : ",\"") + key + "\": \"v" + QByteArray::number(int(i)) + '"';
        last[key] = static_cast<int>(i);
    }
    object.text += '}';
    for (const auto& [key, index] : last) {
        object.expected.insert(QLatin1String(key), "v" + QString::number(index));
    }
    return object;
}

struct KeyOrder
{
    const char* name;
    std::vector<int> keys;
};

/// Keys 0 to count - 1 in several orders; the last row repeats every key, its second round
/// descending, so that a key's last value is not the one a sort by key alone would keep.
std::vector<KeyOrder> keyOrders(int count)
{
    std::vector<KeyOrder> orders = {{"ascending", {}}, {"descending", {}}, {"shuffled", {}}, {"each key twice", {}}};
    for (int i = 0; i < count; ++i) {
        orders[0].keys.push_back(i);
        orders[1].keys.push_back(count - 1 - i);
    }
    orders[2].keys = orders[0].keys;
    std::shuffle(orders[2].keys.begin(), orders[2].keys.end(), std::mt19937(5));
    orders[3].keys = orders[0].keys;
    orders[3].keys.insert(orders[3].keys.end(), orders[1].keys.begin(), orders[1].keys.end());
    return orders;
}

} // namespace

// Past a few members Qt's parser keeps an arbitrary one of a repeated key's values: flat objects
// keep the last, at every size.
TEST(JsonIo, RepeatedKeysKeepTheirLastValue)
{
    for (const int count : {2, 9, 40, 1000}) {
        for (const KeyOrder& order : keyOrders(count)) {
            SCOPED_TRACE(std::to_string(count) + " keys " + order.name);
            const FlatObject object = flatObject(order.keys);
            EXPECT_EQ(json::fromByteArray(object.text), object.expected);
        }
    }
}

// Inserting member by member costs up to the members already held when keys come in descending
// order: 400,000 members took minutes. The bound is a hang guard, far above the time needed.
TEST(JsonIo, LargeFlatObjectsReadInAnyKeyOrder)
{
    const auto readAll = [] {
        const std::vector<KeyOrder> orders = keyOrders(400000);
        std::vector<FlatObject> objects;
        for (const KeyOrder& order : orders) {
            objects.push_back(flatObject(order.keys));
        }
        ::alarm(60);
        for (std::size_t i = 0; i < orders.size(); ++i) {
            if (json::fromByteArray(objects[i].text) != objects[i].expected) {
                std::fprintf(stderr, "%s: wrong object\n", orders[i].name);
                ::_exit(1);
            }
        }
        ::_exit(0);
    };
    EXPECT_EXIT(readAll(), ::testing::ExitedWithCode(0), "");
}
