#include "json/JsonParser.h"

#include "json/JsonComposer.h"
#include "json/JsonIo.h"
#include "qt/Strings.h"

#include <QVariant>

#include <cmath>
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

bool isBase64Character(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/';
}

/// Whole groups of four, the standard alphabet, and at most two "=" at the very end.
bool isPaddedBase64(const QString& text)
{
    if (text.size() % 4 != 0) {
        return false;
    }
    int padding = 0;
    if (text.endsWith(QLatin1String("=="))) {
        padding = 2;
    } else if (text.endsWith(QLatin1Char('='))) {
        padding = 1;
    }
    const int dataLength = text.size() - padding;
    for (int i = 0; i < dataLength; ++i) {
        if (!isBase64Character(text.at(i))) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace json::detail {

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
    if (!isPaddedBase64(text)) {
        throwUnexpectedValue();
    }
    return QByteArray::fromBase64(text.toLatin1());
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
    const double truncated = std::trunc(value.toDouble());
    if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
        throwUnexpectedValue();
    }
    return static_cast<int>(truncated);
}

unsigned long FromJsonConverter<unsigned long>::get(const QJsonValue& value)
{
    const QString text = FromJsonConverter<QString>::get(value);
    const bool digitsOnly = !text.isEmpty()
        && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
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

QJsonValue ToJsonConverter<std::multimap<std::string, std::string>>::convert(
    const std::multimap<std::string, std::string>& value)
{
    QJsonObject object;
    for (const auto& [key, text] : value) {
        object.insert(strings::fromUtf8(key), json::guessValue(text));
    }
    return object;
}
