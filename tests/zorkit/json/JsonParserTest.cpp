/*
 * Exercises the json reading templates fromValue, fromObject and fromObjectWithDefault, checking
 * either the value read or which exception kind is thrown and the key path it carries. outcomeOf
 * runs a read and turns each of the four exception types it knows into a Failure plus the optional
 * exception::json::Key text, so table rows can state expected failures as data. reader wraps value
 * reads so that rows of different target types share one table. Nested reads build their path by
 * prependKey, joining segments with " > ", outermost first.
 */
#include "json/JsonParser.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>

#include <functional>
#include <optional>

namespace {

// Wraps the text in brackets so a bare scalar such as 5 or null becomes a one-element array
// document, then returns that element.
QJsonValue parseValue(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

// Returns an empty object when the text is not a JSON object.
QJsonObject parseObject(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// One value per exception type outcomeOf catches, plus None for a read that returned normally.
enum class Failure
{
    None,
    MissingNode,
    UnexpectedType,
    UnexpectedValue,
    StringParseFailed,
};

struct Outcome
{
    Failure failure = Failure::None;
    // Text of the exception::json::Key info on the caught error; empty when the error has none.
    std::optional<QString> key;
};

// Exceptions other than the four caught here leave outcomeOf, and gtest reports them as a test
// failure.
Outcome outcomeOf(const std::function<void()>& read)
{
    // Reads the Key info a boost::exception may carry; get_error_info gives null when it was never
    // attached.
    const auto keyOf = [](const boost::exception& error) -> std::optional<QString> {
        if (const QString* key = boost::get_error_info<exception::json::Key>(error)) {
            return *key;
        }
        return std::nullopt;
    };
    try {
        read();
    } catch (const exception::json::MissingNode& error) {
        return {Failure::MissingNode, keyOf(error)};
    } catch (const exception::json::UnexpectedType& error) {
        return {Failure::UnexpectedType, keyOf(error)};
    } catch (const exception::json::UnexpectedValue& error) {
        return {Failure::UnexpectedValue, keyOf(error)};
    } catch (const exception::StringParseFailed<QString>& error) {
        return {Failure::StringParseFailed, keyOf(error)};
    }
    // Reached only when read returned, giving Failure::None and no key.
    return {};
}

// One row of ValueReaders; expected is compared only when failure is None, so failing rows leave
// it empty.
struct ReadCase
{
    const char* name;
    const char* json;
    std::function<QJsonValue(const QJsonValue&)> read; // the value read, written back for comparison
    Failure failure;
    QJsonValue expected;
};

// Turns a typed show function into a reader that calls json::fromValue<T> and then writes the
// result back as a QJsonValue.
template <typename T>
std::function<QJsonValue(const QJsonValue&)> reader(std::function<QJsonValue(const T&)> show)
{
    return [show](const QJsonValue& value) { return show(json::fromValue<T>(value)); };
}

const auto asInt = reader<int>([](const int& v) { return QJsonValue(v); });
const auto asText = reader<QString>([](const QString& v) { return QJsonValue(v); });
// Written as decimal text because a JSON number cannot hold every value up to 18446744073709551615
// exactly, so rows compare these as strings.
const auto asUnsigned = reader<unsigned long>([](const unsigned long& v) { return QJsonValue(QString::number(v)); });
const auto asStdString =
    reader<std::string>([](const std::string& v) { return QJsonValue(QString::fromStdString(v)); });
// Latin-1 maps each byte to one character, so decoded bytes compare with plain text: "YWJj" reads
// as "abc".
const auto asBytes = reader<QByteArray>([](const QByteArray& v) { return QJsonValue(QString::fromLatin1(v)); });
// Compared by integer value, so CrashExit is expected as static_cast<int>(QProcess::CrashExit).
const auto asExitStatus =
    reader<QProcess::ExitStatus>([](const QProcess::ExitStatus& v) { return QJsonValue(static_cast<int>(v)); });

} // namespace

TEST(JsonParser, ValueReaders)
{
    // The int reader truncates toward zero (2.7 gives 2, -2.7 gives -2) and accepts exactly the
    // int range: 2147483647 reads, but 2147483648 gives UnexpectedValue. Unsigned long is read
    // only from a string of plain decimal digits; a sign, blank, hex prefix, fraction or exponent
    // each give UnexpectedValue. std::string takes booleans and numbers as their text. Bytes need
    // standard padded Base64 with no line break.
    const ReadCase cases[] = {
        {"text", "\"abc\"", asText, Failure::None, "abc"},
        {"text from number", "5", asText, Failure::UnexpectedType, {}},
        {"text from null", "null", asText, Failure::UnexpectedType, {}},
        {"int truncates up", "2.7", asInt, Failure::None, 2},
        {"int truncates down", "-2.7", asInt, Failure::None, -2},
        {"int max", "2147483647", asInt, Failure::None, 2147483647},
        {"int past max", "2147483648", asInt, Failure::UnexpectedValue, {}},
        {"int past min", "-2147483649", asInt, Failure::UnexpectedValue, {}},
        {"int from numeric string", "\"10\"", asInt, Failure::UnexpectedType, {}},
        {"int from bool", "true", asInt, Failure::UnexpectedType, {}},
        {"u64 from string", "\"18\"", asUnsigned, Failure::None, "18"},
        {"u64 max", "\"18446744073709551615\"", asUnsigned, Failure::None, "18446744073709551615"},
        {"u64 2^64", "\"18446744073709551616\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 negative", "\"-1\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 empty", "\"\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 fraction", "\"1.5\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 hexadecimal", "\"0x10\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 exponent", "\"1e3\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 plus sign", "\"+5\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 blanks", "\" 5\"", asUnsigned, Failure::UnexpectedValue, {}},
        {"u64 from number", "5", asUnsigned, Failure::UnexpectedType, {}},
        {"std::string from bool", "true", asStdString, Failure::None, "true"},
        {"std::string from integer", "5", asStdString, Failure::None, "5"},
        {"std::string from fraction", "2.5", asStdString, Failure::None, "2.5"},
        {"std::string from array", "[]", asStdString, Failure::UnexpectedType, {}},
        {"std::string from null", "null", asStdString, Failure::UnexpectedType, {}},
        {"bytes", "\"YWJj\"", asBytes, Failure::None, "abc"},
        {"bytes padded", "\"YQ==\"", asBytes, Failure::None, "a"},
        {"bytes empty", "\"\"", asBytes, Failure::None, ""},
        {"bytes unpadded", "\"YQ\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes url alphabet", "\"-_-_\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes inner padding", "\"YQ==YWJj\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes line break", "\"YWJj\\nYWJj\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes garbage", "\"!!!!\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes three pads", "\"Y===\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes padding only", "\"====\"", asBytes, Failure::UnexpectedValue, {}},
        {"bytes beyond Latin-1", "\"\\u0141WJj\"", asBytes, Failure::UnexpectedValue, {}}, // low byte 'A'
        {"bytes from number", "1", asBytes, Failure::UnexpectedType, {}},
        {"enum", "\"CrashExit\"", asExitStatus, Failure::None, static_cast<int>(QProcess::CrashExit)},
        {"enum wrong case", "\"normalexit\"", asExitStatus, Failure::StringParseFailed, {}},
        {"enum from number", "0", asExitStatus, Failure::UnexpectedType, {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonValue value = parseValue(c.json);
        QJsonValue got;
        // got is assigned only if read returns, so on a failing row it stays an undefined value.
        const Outcome outcome = outcomeOf([&] { got = c.read(value); });
        EXPECT_EQ(outcome.failure, c.failure);
        // Every row expects no key, because none of these reads involves a member name.
        EXPECT_FALSE(outcome.key.has_value());
        if (c.failure == Failure::None) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(JsonParser, BytesRoundTripAtEveryLength)
{
    QByteArray all;
    // Builds 768 bytes from i * 7 + i / 256 modulo 256. Because 7 is odd, each block of 256
    // indices holds every byte value once; for example, i = 256 gives 1793, which is byte 1.
    for (int i = 0; i < 256 * 3; ++i) {
        all.append(static_cast<char>(i * 7 + i / 256));
    }
    // Lengths 300 to 307 cover each remainder modulo 3, so the Base64 ends with no pad (300), two
    // '=' (301) or one '=' (302). Start offsets of length * 11 shift which bytes fall at the
    // edges.
    for (int length = 0; length <= 7; ++length) {
        SCOPED_TRACE(length);
        const QByteArray bytes = all.mid(length * 11, 300 + length); // every byte value, each padding
        // toBase64 gives ASCII, so fromLatin1 carries it unchanged into the QString that
        // fromValue<QByteArray> decodes.
        EXPECT_EQ(json::fromValue<QByteArray>(QString::fromLatin1(bytes.toBase64())), bytes);
    }
}

TEST(JsonParser, MemberReadersAttachTheKeyPath)
{
    // A null member counts as present, so it gives UnexpectedType, while an absent one gives
    // MissingNode.
    const QJsonObject o = parseObject(R"({"name": null, "timeout": "10", "count": 5, "status": "x",
                                          "list": [{"a": "x"}, {"b": 1}]})");
    struct Case
    {
        const char* name;
        std::function<void()> read;
        Failure failure;
        const char* key;
    };
    // fromObjectWithDefault still throws for a present member of the wrong type, such as "10" for
    // an int. A list read of a number fails on the member itself, keyed "count".
    const Case cases[] = {
        {"absent", [&] { json::fromObject<QString>(o, "missing"); }, Failure::MissingNode, "missing"},
        {"null", [&] { json::fromObject<QString>(o, "name"); }, Failure::UnexpectedType, "name"},
        {"numeric string as int, with default", [&] { json::fromObjectWithDefault<int>(o, "timeout", 3); },
         Failure::UnexpectedType, "timeout"},
        {"enum text", [&] { json::fromObject<QProcess::ExitStatus>(o, "status"); }, Failure::StringParseFailed,
         "status"},
        {"element of array member", [&] { json::fromObject<QList<QJsonObject>>(o, "count"); }, Failure::UnexpectedType,
         "count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = outcomeOf(c.read);
        EXPECT_EQ(outcome.failure, c.failure);
        // value_or turns an absent key into readable text that fails the comparison.
        EXPECT_EQ(outcome.key.value_or("<none>"), c.key);
    }
}

TEST(JsonParser, NestedPathsReadOutermostFirst)
{
    // The second action lacks "command", so readAction throws MissingNode keyed "command" on it.
    const QJsonObject o = parseObject(R"({"actions": [{"name": "a", "command": "x"}, {"name": "b"}]})");
    const auto readAction = [](const QJsonValue& value) {
        const QJsonObject action = json::fromValue<QJsonObject>(value);
        json::fromObject<QString>(action, "name");
        json::fromObject<QString>(action, "command");
        return action;
    };
    // Each element read is wrapped so its index goes in front of the key: "command" becomes "1 >
    // command". The rethrow happens outside any fromObject call, so no "actions" segment is added.
    const Outcome outcome = outcomeOf([&] {
        const QJsonArray actions = json::fromObject<QJsonArray>(o, "actions");
        for (int i = 0; i < actions.size(); ++i) {
            try {
                readAction(actions.at(i));
            } catch (boost::exception& error) {
                json::detail::prependKey(error, QString::number(i));
                throw;
            }
        }
    });
    EXPECT_EQ(outcome.failure, Failure::MissingNode);
    EXPECT_EQ(outcome.key.value_or("<none>"), "1 > command");

    // The list reader puts the element index after the member name: the 3 at index 2 gives "groups
    // > 2".
    const Outcome inList =
        outcomeOf([&] { json::fromObject<QList<QString>>(parseObject(R"({"groups": ["a", "b", 3]})"), "groups"); });
    EXPECT_EQ(inList.failure, Failure::UnexpectedType);
    EXPECT_EQ(inList.key.value_or("<none>"), "groups > 2");
}

TEST(JsonParser, DefaultsOnlyForAbsentOrNull)
{
    // A null member and an absent one both yield the default; a present value is returned as read.
    const QJsonObject o = parseObject(R"({"n": null, "v": 7})");
    EXPECT_EQ(json::fromObjectWithDefault<QString>(o, "n", "d"), "d");
    EXPECT_EQ(json::fromObjectWithDefault<QString>(o, "absent", "d"), "d");
    EXPECT_EQ(json::fromObjectWithDefault<int>(o, "v", 1), 7);
    EXPECT_EQ(json::fromObject<int>(o, "v"), 7);
}

TEST(JsonParser, Containers)
{
    // QList keeps order and duplicates, QSet collapses duplicates, and an empty array reads as
    // empty.
    EXPECT_TRUE(json::fromValue<QList<QString>>(QJsonArray()).isEmpty());
    EXPECT_EQ(json::fromValue<QList<QString>>(QJsonArray{"b", "a", "b"}), (QList<QString>{"b", "a", "b"}));
    EXPECT_EQ(json::fromValue<QSet<QString>>(QJsonArray{"b", "a", "b"}), (QSet<QString>{"a", "b"}));
    // A non-array fails with UnexpectedType and, as a plain value read, carries no key.
    const Outcome notArray = outcomeOf([] { json::fromValue<QSet<QString>>(QJsonValue("x")); });
    EXPECT_EQ(notArray.failure, Failure::UnexpectedType);
    EXPECT_FALSE(notArray.key.has_value());
}

TEST(JsonParser, Multimap)
{
    using Multimap = std::multimap<std::string, std::string>;
    // Scalar members become their text, as the std::string reader gives them: true becomes "true"
    // and 2 becomes "2".
    const Multimap read = json::fromValue<Multimap>(parseObject(R"({"a": true, "b": 2, "c": "x"})"));
    EXPECT_EQ(read, (Multimap{{"a", "true"}, {"b", "2"}, {"c", "x"}}));
    EXPECT_TRUE(json::fromValue<Multimap>(QJsonObject()).empty());

    // A member holding an array fails with UnexpectedType; the key recorded is "0".
    const Outcome nested = outcomeOf([] { json::fromValue<Multimap>(parseObject(R"({"a": [1]})")); });
    EXPECT_EQ(nested.failure, Failure::UnexpectedType);
    EXPECT_EQ(nested.key.value_or("<none>"), "0");
    // An array where an object is wanted also gives UnexpectedType.
    EXPECT_EQ(outcomeOf([] { json::fromValue<Multimap>(QJsonArray()); }).failure, Failure::UnexpectedType);
}
