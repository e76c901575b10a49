/*
 * Reads a JSON object with Qt's parser, then checks whether the text held a key more than once,
 * since the parsed document keeps one value per key. When none repeat Qt's object is returned;
 * otherwise MemberScanner either rewrites the text with each key's last value for a second parse
 * or names the first repeated key and its path.
 */
#include "JsonReader.h"

#include "MemberScanner.h"
#include "TextScan.h"
#include "exception/ErrorInfo.h"
#include "json/JsonExceptions.h"
#include "qt/Strings.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <string>

namespace json {

namespace {

QJsonObject parsedObject(const QByteArray& text)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // The error carries Qt's message and the byte offset where parsing stopped.
    if (parseError.error != QJsonParseError::NoError) {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue()
                              << exception::ExceptionInfo(strings::toUtf8(parseError.errorString()) + " at offset "
                                                          + std::to_string(parseError.offset)));
    }
    if (!document.isObject()) {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedType()
                              << exception::ExceptionInfo("the JSON text is not an object"));
    }
    return document.object();
}

std::uint64_t membersOf(const QJsonObject& object);

/// The members of every object in the value (recursion as deep as Qt's parser nests: 1,024 levels).
std::uint64_t membersIn(const QJsonValue& value)
{
    if (value.isObject()) {
        return membersOf(value.toObject());
    }
    std::uint64_t count = 0;
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) {
            count += membersIn(element);
        }
    }
    return count;
}

std::uint64_t membersOf(const QJsonObject& object)
{
    auto count = static_cast<std::uint64_t>(object.size());
    for (auto member = object.constBegin(); member != object.constEnd(); ++member) {
        // Counts nested members too: {"a":{"b":1,"c":[{"d":2}]}} gives 1 + 2 + 1 = 4.
        count += membersIn(member.value());
    }
    return count;
}

bool repeats(const QByteArray& text, const QJsonObject& object)
{
    const auto size = static_cast<std::size_t>(text.size());
    // A value means the quick scan could decide; an empty optional leaves the decision to
    // comparing counts.
    if (const std::optional<bool> repeated = repeatsAmongFewKeys(text.constData(), size)) {
        return *repeated;
    }
    // Qt's objects hold each key once: members that the text has and the document lacks repeat a key.
    const TextCounts counts = countTokens(text.constData(), size);
    // With at most one object in the text, the top object's size is the whole count and the walk
    // is skipped; three members in the text but two held means a key repeated.
    const std::uint64_t held = counts.objects <= 1 ? static_cast<std::uint64_t>(object.size()) : membersOf(object);
    return held != counts.members;
}

} // namespace

QJsonObject readObject(const QByteArray& text, RepeatedKeys repeatedKeys)
{
    // Parsing first makes malformed or non-object text throw before any repeat check.
    QJsonObject object = parsedObject(text);
    if (!repeats(text, object)) {
        return object;
    }
    object = QJsonObject();
    MemberScanner scanner(text);
    if (repeatedKeys == RepeatedKeys::KeepLast) {
        // The rewritten text goes through the same parse and can throw the same errors.
        return parsedObject(scanner.withLastOfEachKey());
    }
    const std::optional<RepeatedKey> repeated = scanner.firstRepeatedKey();
    if (!repeated) {
        // Never seen: the first check and the scanner disagree. Qt's own reading is then the answer.
        return parsedObject(text);
    }
    BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue() << exception::ExceptionInfo(
                              "an object holds the key \"" + strings::toUtf8(repeated->key) + "\" more than once")
                                                             << exception::json::Key(repeated->path));
}

} // namespace json
