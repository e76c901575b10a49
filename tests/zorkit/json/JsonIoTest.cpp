#include "TestHelpers.h"
#include "exception/IoError.h"
#include "json/JsonIo.h"
#include "json/JsonExceptions.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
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

TEST(JsonIo, OnlyRegularFilesAreReadOrReplaced)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo.json");
    ASSERT_TRUE(testsupport::makeFifo(fifo));
    ASSERT_TRUE(QDir().mkdir(dir.filePath("directory.json")));
    const QString link = dir.filePath("link.json");
    ASSERT_TRUE(QFile::link(fifo, link));
    for (const QString& path : {fifo, dir.filePath("directory.json"), link}) {
        SCOPED_TRACE(path.toStdString());
        std::string read;
        std::string written;
        EXPECT_TRUE(testsupport::returnsWithoutAWriter(fifo, [&] {
            try {
                json::fromFile(path);
            } catch (const exception::IoError& error) {
                read = error.what();
            } catch (const std::exception&) {
            }
            try {
                json::toFile({{"a", 1}}, path);
            } catch (const exception::IoError& error) {
                written = error.what();
            } catch (const std::exception&) {
            }
        }));
        EXPECT_NE(read.find("not a regular file"), std::string::npos) << read;
        EXPECT_NE(written.find("not a regular file"), std::string::npos) << written;
    }
    EXPECT_FALSE(QFileInfo(fifo).isFile());
    EXPECT_TRUE(QFileInfo(fifo).exists());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(dir.filePath("directory.json")).isDir());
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

/// A second reading of text that Qt's parser accepted, written apart from the service's: the value
/// with each key holding its last member (QJsonObject::insert replaces), and whether an object
/// holds a key twice. Qt decodes each string and number on its own, so that keys compare as Qt
/// compares them.
class ReferenceReader
{
public:
    explicit ReferenceReader(const QByteArray& text)
        : m_text(text)
    {
    }

    QJsonValue value()
    {
        skipSpace();
        switch (m_text[m_at]) {
        case '{':
            return object();
        case '[':
            return array();
        case '"':
            return scalar(stringEnd());
        default:
            return scalar(scalarEnd());
        }
    }

    bool repeats() const { return m_repeats; }

private:
    QJsonObject object()
    {
        QJsonObject object;
        std::set<QString> keys;
        ++m_at;
        for (skipSpace(); m_text[m_at] != '}'; skipSpace()) {
            m_at += m_text[m_at] == ',' ? 1 : 0;
            skipSpace();
            const QString key = scalar(stringEnd()).toString();
            m_repeats = !keys.insert(key).second || m_repeats;
            skipSpace();
            ++m_at; // the colon
            object.insert(key, value());
        }
        ++m_at;
        return object;
    }

    QJsonArray array()
    {
        QJsonArray array;
        ++m_at;
        for (skipSpace(); m_text[m_at] != ']'; skipSpace()) {
            m_at += m_text[m_at] == ',' ? 1 : 0;
            array.append(value());
        }
        ++m_at;
        return array;
    }

    int stringEnd() const
    {
        int at = m_at + 1;
        while (m_text[at] != '"') {
            at += m_text[at] == '\\' ? 2 : 1;
        }
        return at + 1;
    }

    int scalarEnd() const
    {
        int at = m_at;
        while (at < m_text.size() && !std::strchr(",]} \t\r\n", m_text[at])) {
            ++at;
        }
        return at;
    }

    QJsonValue scalar(int end)
    {
        const QByteArray text = "[" + m_text.mid(m_at, end - m_at) + "]";
        m_at = end;
        return QJsonDocument::fromJson(text).array().at(0);
    }

    void skipSpace()
    {
        while (m_at < m_text.size() && std::strchr(" \t\r\n", m_text[m_at]) != nullptr) {
            ++m_at;
        }
    }

    const QByteArray& m_text;
    int m_at = 0;
    bool m_repeats = false;
};

/// What a body must read as: Qt's object when no object in it repeats a key, nothing when Qt
/// refuses the text or a key repeats.
std::optional<QJsonObject> expectedBody(const QByteArray& text)
{
    std::optional<QJsonObject> object = qtObject(text);
    if (object) {
        ReferenceReader reader(text);
        reader.value();
        if (reader.repeats()) {
            return std::nullopt;
        }
    }
    return object;
}

} // namespace

// Every text, valid or not, of the common request shape or near it, reads as Qt reads it, unless
// an object in it holds a key twice.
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
        EXPECT_EQ(readObject(text), expectedBody(text));
    }
    // Key orders, repeated keys and keys that share their first eight characters, among string
    // values and other values.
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
        EXPECT_EQ(readObject(text), expectedBody(text));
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
        ASSERT_EQ(readObject(text), expectedBody(text)) << text.toStdString();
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

/// What reading the text as a file gives: the object, or nothing when reading throws an
/// exception::json::InvalidJson kind.
std::optional<QJsonObject> readFile(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath("read.json");
    writeFile(path, text);
    try {
        return json::fromFile(path);
    } catch (const exception::json::InvalidJson&) {
        return std::nullopt;
    }
}

/// The key path of the repeated key that reading the body names, or nothing when it is not refused
/// for one.
std::optional<QString> refusedKey(const QByteArray& text)
{
    try {
        json::fromByteArray(text);
    } catch (const exception::json::InvalidJson& error) {
        if (const QString* key = boost::get_error_info<exception::json::Key>(error)) {
            return *key;
        }
    }
    return std::nullopt;
}

} // namespace

// Past a few members Qt's parser keeps an arbitrary one of a repeated key's values: a body that
// repeats a key is refused at every size, and a file keeps each key's last value.
TEST(JsonIo, RepeatedKeysAreRefusedInBodiesAndKeepTheirLastValueInFiles)
{
    QTemporaryDir dir;
    for (const int count : {2, 9, 40, 1000}) {
        for (const KeyOrder& order : keyOrders(count)) {
            SCOPED_TRACE(std::to_string(count) + " keys " + order.name);
            const FlatObject object = flatObject(order.keys);
            const bool repeats = std::string(order.name) == "each key twice";
            EXPECT_EQ(readObject(object.text), repeats ? std::nullopt : std::optional(object.expected));
            EXPECT_EQ(readFile(dir, object.text), object.expected);
        }
    }
}

// Equal neighbouring keys belong to no strict run of keys: in an ascending or a descending run,
// short, past Qt's small objects, or past what is checked key by key, at the top or nested, they
// are a repeated key.
TEST(JsonIo, EqualNeighbouringKeysAreRepeats)
{
    QTemporaryDir dir;
    for (const int count : {2, 24, 100}) {
        for (const bool ascending : {true, false}) {
            for (const bool nested : {false, true}) {
                SCOPED_TRACE(std::to_string(count) + (ascending ? " ascending" : " descending")
                             + (nested ? " nested" : " at the top"));
                // Keys k10, k11, ... (or down), the middle one twice in a row.
                QByteArray members;
                QJsonObject last;
                const int twice = count / 2;
                for (int i = 0, n = 0; i < count; ++i) {
                    const QByteArray key = "k" + QByteArray::number(ascending ? 10 + i : 10 + count - i);
                    for (int copy = 0; copy < (i == twice ? 2 : 1); ++copy, ++n) {
                        members += (n == 0 ? "\"" : ",\"") + key + "\":\"v" + QByteArray::number(n) + '"';
                        last.insert(QLatin1String(key), "v" + QString::number(n));
                    }
                }
                const QByteArray repeatedKey = "k" + QByteArray::number(ascending ? 10 + twice : 10 + count - twice);
                const QByteArray text = nested ? "{\"a\":[{\"b\":{" + members + "}}]}" : "{" + members + "}";
                const QJsonObject expected = nested ? QJsonObject{{"a", QJsonArray{QJsonObject{{"b", last}}}}} : last;
                EXPECT_EQ(refusedKey(text), QString(nested ? "a > 0 > b > " : "") + repeatedKey);
                EXPECT_EQ(readFile(dir, text), expected);
            }
        }
    }
}

// A key spelled with an escaped surrogate pair is the character it encodes, the low half's
// first value (\udc00) included: spelled raw in UTF-8 beside it, it is a repeated key.
TEST(JsonIo, KeysSpelledAsSurrogatePairsRepeatTheirCharacter)
{
    QTemporaryDir dir;
    struct Case
    {
        const char* escaped;
        const char* raw; ///< the same character in UTF-8
    };
    const Case cases[] = {{"\\ud800\\udc00", "\xf0\x90\x80\x80"}, {"\\ud83d\\udc00", "\xf0\x9f\x90\x80"}};
    for (const Case& c : cases) {
        for (const int padding : {0, 200}) {
            SCOPED_TRACE(std::string(c.escaped) + " beside " + std::to_string(padding) + " other keys");
            QByteArray text = "{";
            for (int i = 0; i < padding; ++i) {
                text += "\"p" + QByteArray::number(i) + "\":0,";
            }
            text += QByteArray("\"") + c.escaped + "\":1,\"" + c.raw + "\":2}";
            EXPECT_EQ(refusedKey(text), QString::fromUtf8(c.raw));
            EXPECT_EQ(readFile(dir, text)->value(QString::fromUtf8(c.raw)), 2);
        }
    }
}

namespace {

/// Random JSON objects: nested objects and arrays, numbers, literals, strings with escapes, and
/// keys that may be spelled with escapes ("k1" and "\u006b1" are one key). With repeats, keys are
/// drawn from a small set so that objects of every size and depth repeat some; without, every
/// key of an object differs.
class BodyGenerator
{
public:
    explicit BodyGenerator(unsigned seed)
        : m_random(seed)
    {
    }

    QByteArray object(bool repeats)
    {
        m_repeats = repeats;
        return objectText(0);
    }

private:
    QByteArray objectText(int depth)
    {
        const int count = pick(4) == 0 ? 17 + pick(24) : pick(6);
        std::vector<int> keys(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            keys[static_cast<std::size_t>(i)] = m_repeats ? pick(count + 1) : i * 3 + pick(3) * 100;
        }
        if (pick(3) == 0) {
            std::sort(keys.begin(), keys.end(),
                      [descending = pick(2) == 0](int a, int b) { return descending ? b < a : a < b; });
        }
        QByteArray text = "{" + space();
        for (int i = 0; i < count; ++i) {
            text += (i == 0 ? "" : "," + space()) + keyText(keys[static_cast<std::size_t>(i)]) + space() + ":" + space()
                    + valueText(depth) + space();
        }
        return text + "}";
    }

    QByteArray arrayText(int depth)
    {
        QByteArray text = "[";
        for (int i = 0, count = pick(5); i < count; ++i) {
            text += (i == 0 ? "" : ",") + space() + valueText(depth) + space();
        }
        return text + "]";
    }

    QByteArray valueText(int depth)
    {
        static const char* const scalars[] = {"\"\"",
                                              "\"x\"",
                                              "\"\\\"\\\\\\/\\n\"",
                                              "\"\\u00e9\\ud83d\\ude00\"",
                                              "\"\xc3\xa9\"",
                                              "0",
                                              "-1.5e3",
                                              "123456789",
                                              "true",
                                              "false",
                                              "null"};
        const int choice = pick(depth < 3 ? 14 : 11);
        if (choice == 11 || choice == 12) {
            return objectText(depth + 1);
        }
        if (choice == 13) {
            return arrayText(depth + 1);
        }
        return scalars[choice];
    }

    /// Key n in one of its spellings: "k<n>", its first letter escaped, or an escaped letter.
    QByteArray keyText(int n)
    {
        const QByteArray digits = QByteArray::number(n);
        switch (pick(6)) {
        case 0:
            return "\"\\u006b" + digits + "\"";
        case 1:
            return "\"\\u006B" + digits + "\"";
        case 2:
            return "\"k\\n" + digits + "\"";
        case 3:
            return "\"k\\u000a" + digits + "\"";
        default:
            return "\"k" + digits + "\"";
        }
    }

    QByteArray space()
    {
        static const char* const spaces[] = {"", "", "", " ", "\n  ", "\t"};
        return spaces[pick(6)];
    }

    int pick(int count) { return static_cast<int>(m_random() % static_cast<unsigned>(count)); }

    std::mt19937 m_random;
    bool m_repeats = false;
};

} // namespace

// Generated bodies against the reference reader: Qt's object when no key repeats anywhere, a
// refusal otherwise; read as a file, each key's last value at every depth.
TEST(JsonIo, GeneratedBodiesReadAsTheReference)
{
    QTemporaryDir dir;
    BodyGenerator generator(11);
    int repeating = 0;
    for (int i = 0; i < 3000; ++i) {
        const QByteArray text = generator.object(i % 2 == 1);
        ASSERT_TRUE(qtObject(text)) << text.toStdString();
        ReferenceReader reference(text);
        const QJsonObject lastOfEachKey = reference.value().toObject();
        repeating += reference.repeats() ? 1 : 0;
        ASSERT_EQ(readObject(text), reference.repeats() ? std::nullopt : qtObject(text)) << text.toStdString();
        if (i % 10 < 2) {
            ASSERT_EQ(readFile(dir, text), lastOfEachKey) << text.toStdString();
        }
    }
    // Both kinds were tried in numbers.
    EXPECT_GT(repeating, 500);
    EXPECT_LT(repeating, 1500);
}

// Sorting each object's keys costs O(n log n); inserting member by member would cost O(n) per
// insert with keys in descending order (400,000 members took minutes). The bound is a hang
// guard, far above the time needed.
TEST(JsonIo, LargeFlatObjectsReadInAnyKeyOrder)
{
    QTemporaryDir dir;
    const auto readAll = [&dir] {
        const std::vector<KeyOrder> orders = keyOrders(400000);
        std::vector<FlatObject> objects;
        for (const KeyOrder& order : orders) {
            objects.push_back(flatObject(order.keys));
        }
        ::alarm(60);
        for (std::size_t i = 0; i < orders.size(); ++i) {
            const bool repeats = std::string(orders[i].name) == "each key twice";
            if (readObject(objects[i].text) != (repeats ? std::nullopt : std::optional(objects[i].expected))
                || readFile(dir, objects[i].text) != objects[i].expected) {
                std::fprintf(stderr, "%s: wrong object\n", orders[i].name);
                ::_exit(1);
            }
        }
        ::_exit(0);
    };
    EXPECT_EXIT(readAll(), ::testing::ExitedWithCode(0), "");
}
