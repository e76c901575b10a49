/*
 * Converts JSON values to typed values and back. Each reader checks the JSON kind first and throws
 * exception::json::UnexpectedType on a mismatch, then exception::json::UnexpectedValue when the
 * content does not fit. Byte arrays travel as base64 text and string multimaps as objects, and
 * prependKey extends a failure's key path as the error rises through containers.
 */
#include "json/JsonParser.h"

#include "json/Base64.h"
#include "json/JsonComposer.h"
#include "json/JsonIo.h"
#include "qt/Strings.h"

#include <QVariant>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

[[noreturn]] void throwUnexpectedType()
{
    BOOST_THROW_EXCEPTION(exception::json::UnexpectedType());
}

[[noreturn]] void throwUnexpectedValue()
{
    BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue());
}

} // namespace

namespace json::detail {

// Puts part in front of the path already on the error: with "name" attached and part "2", the
// error then carries "2 > name".
void prependKey(boost::exception& error, const QString& part)
{
    QString path = part;
    if (const QString* inner = boost::get_error_info<exception::json::Key>(error)) {
        path += QLatin1String(" > ") + *inner;
    }
    error << exception::json::Key(path);
}

} // namespace json::detail

QJsonObject FromJsonConverter<QJsonObject, QJsonObject>::get(const QJsonValue& value)
{
    if (!value.isObject()) {
        throwUnexpectedType();
    }
    return value.toObject();
}

QJsonArray FromJsonConverter<QJsonArray, QJsonArray>::get(const QJsonValue& value)
{
    if (!value.isArray()) {
        throwUnexpectedType();
    }
    return value.toArray();
}

QByteArray FromJsonConverter<QByteArray, QByteArray>::get(const QJsonValue& value)
{
    const QString text = FromJsonConverter<QString>::get(value);
    // The buffer is sized for the longest possible decoding, then cut to the length decode
    // reports; a negative length refuses the text.
    QByteArray bytes(static_cast<int>(base64::maxDecodedSize(text.size())), Qt::Uninitialized);
    const std::ptrdiff_t size = base64::decode(reinterpret_cast<const char16_t*>(text.utf16()),
                                               static_cast<std::size_t>(text.size()), bytes.data());
    if (size < 0) {
        throwUnexpectedValue();
    }
    bytes.truncate(static_cast<int>(size));
    return bytes;
}

QString FromJsonConverter<QString>::get(const QJsonValue& value)
{
    if (!value.isString()) {
        throwUnexpectedType();
    }
    return value.toString();
}

int FromJsonConverter<int>::get(const QJsonValue& value)
{
    if (!value.isDouble()) {
        throwUnexpectedType();
    }
    // Fractions are dropped toward zero, so 3.9 gives 3 and -2.5 gives -2; the negated range test
    // also refuses NaN, and 3e9 lies above the int range.
    const double truncated = std::trunc(value.toDouble());
    if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
        throwUnexpectedValue();
    }
    return static_cast<int>(truncated);
}

unsigned long FromJsonConverter<unsigned long>::get(const QJsonValue& value)
{
    const QString text = FromJsonConverter<QString>::get(value);
    // The number comes as a string of ASCII digits only, so "", "-1" and "+1" are refused before
    // conversion; a value past 64 bits leaves converted false.
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    bool converted = false;
    const qulonglong number = digitsOnly ? text.toULongLong(&converted, 10) : 0;
    if (!converted) {
        throwUnexpectedValue();
    }
    return static_cast<unsigned long>(number);
}

std::string FromJsonConverter<std::string>::get(const QJsonValue& value)
{
    if (!value.isBool() && !value.isDouble() && !value.isString()) {
        throwUnexpectedType();
    }
    // Booleans and numbers are turned into text through QVariant, so they read as strings too.
    return strings::toUtf8(value.toVariant().toString());
}

std::multimap<std::string, std::string> FromJsonConverter<std::multimap<std::string, std::string>>::get(
    const QJsonValue& value)
{
    if (!value.isObject()) {
        throwUnexpectedType();
    }
    const QJsonObject object = value.toObject();
    std::multimap<std::string, std::string> result;
    // Errors name a member by its position in the object's key order, not by its key.
    int position = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++position) {
        try {
            result.emplace(strings::toUtf8(it.key()), json::fromValue<std::string>(it.value()));
        } catch (boost::exception& error) {
            json::detail::prependKey(error, QString::number(position));
            throw;
        }
    }
    return result;
}

QJsonValue ToJsonConverter<QByteArray>::convert(const QByteArray& value)
{
    const auto size = static_cast<std::size_t>(value.size());
    // The encoding must fit a QString's int length.
    if (base64::encodedSize(size) > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue());
    }
    QString text(static_cast<int>(base64::encodedSize(size)), Qt::Uninitialized);
    base64::encode(value.constData(), size, reinterpret_cast<char16_t*>(text.data()));
    return text;
}

QJsonValue ToJsonConverter<std::multimap<std::string, std::string>>::convert(
    const std::multimap<std::string, std::string>& value)
{
    QJsonObject object;
    for (const auto& [key, text] : value) {
        // For a repeated key the value met last replaces the earlier ones in the QJsonObject, and
        // each text is guessed into a boolean, null, number or string.
        object.insert(strings::fromUtf8(key), json::guessValue(text));
    }
    return object;
}
