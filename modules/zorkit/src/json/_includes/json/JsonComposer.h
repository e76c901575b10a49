#pragma once

#include "json/IsContainer.h"
#include "qt/MetaEnum.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <map>
#include <string>
#include <type_traits>
#include <utility>

namespace json::detail {

/// Types that a QJsonValue holds as they are.
template <typename T>
constexpr bool isJsonNative =
    std::is_same<T, QString>::value || std::is_same<T, int>::value || std::is_same<T, bool>::value
    || std::is_same<T, double>::value || std::is_same<T, qint64>::value || std::is_same<T, QJsonObject>::value
    || std::is_same<T, QJsonArray>::value || std::is_same<T, QJsonValue>::value;

} // namespace json::detail

/// Writes a T as JSON in the wire forms the peers rely on.
template <typename T, typename Enable = T>
struct ToJsonConverter;

template <typename T>
struct ToJsonConverter<T, std::enable_if_t<json::detail::isJsonNative<T>, T>>
{
    static QJsonValue convert(const T& value) { return QJsonValue(value); }
};

/// Decimal digits in a string: JSON numbers lose precision above 2^53.
template <>
struct ToJsonConverter<unsigned long>
{
    static QJsonValue convert(unsigned long value) { return QString::number(value); }
};

/// Standard Base64 with "=" padding, written straight into the text: download parts of several
/// MiB go through here.
template <>
struct ToJsonConverter<QByteArray>
{
    static QJsonValue convert(const QByteArray& value);
};

/// The enumerator's key name; the empty string for a value without one.
template <typename T>
struct ToJsonConverter<T, std::enable_if_t<qt::isMetaEnum<T>, T>>
{
    static QJsonValue convert(const T& value)
    {
        const QString name = qt::metaEnumToString(value);
        return name.isNull() ? QString(QLatin1String("")) : name;
    }
};

template <>
struct ToJsonConverter<std::multimap<std::string, std::string>>
{
    static QJsonValue convert(const std::multimap<std::string, std::string>& value);
};

namespace json {

template <typename T>
QJsonValue toValue(const T& value)
{
    return ToJsonConverter<T>::convert(value);
}

/// Builds an object in one expression: JsonObjectBuilder().add("a", 1).add("b", text).
class JsonObjectBuilder
{
public:
    template <typename T>
    JsonObjectBuilder& add(const QString& name, const T& value)
    {
        m_object.insert(name, toValue(value));
        return *this;
    }

    operator QJsonObject() const { return m_object; }

private:
    QJsonObject m_object;
};

} // namespace json

template <typename C>
struct ToJsonConverter<C, std::enable_if_t<json::isContainer<C>, C>>
{
    static QJsonValue convert(const C& container)
    {
        QJsonArray array;
        for (const auto& item : container) {
            array.append(json::toValue(item));
        }
        return array;
    }
};

template <>
struct ToJsonConverter<std::pair<const QString, int>>
{
    static QJsonValue convert(const std::pair<const QString, int>& value)
    {
        return QJsonObject(json::JsonObjectBuilder().add("first", value.first).add("second", value.second));
    }
};
