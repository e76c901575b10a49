#pragma once

#include "json/IsContainer.h"
#include "json/JsonExceptions.h"
#include "qt/MetaEnum.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <map>
#include <string>
#include <type_traits>

/// Reads a T out of a JSON value. The second parameter lets one partial specialisation
/// serve a family of types (meta enumerations, containers). Readers throw the JSON kinds
/// of exception::json without entries; the member and container readers add the key path.
template <typename T, typename Enable = T>
struct FromJsonConverter;

template <>
struct FromJsonConverter<QJsonObject, QJsonObject>
{
    static QJsonObject get(const QJsonValue& value);
};

template <>
struct FromJsonConverter<QJsonArray, QJsonArray>
{
    static QJsonArray get(const QJsonValue& value);
};

/// Strict, padded, standard-alphabet Base64; anything else is UnexpectedValue.
template <>
struct FromJsonConverter<QByteArray, QByteArray>
{
    static QByteArray get(const QJsonValue& value);
};

template <>
struct FromJsonConverter<QString>
{
    static QString get(const QJsonValue& value);
};

/// A JSON number truncated toward zero; numbers outside int are UnexpectedValue.
template <>
struct FromJsonConverter<int>
{
    static int get(const QJsonValue& value);
};

/// A string of decimal digits only, at most 2^64 - 1.
template <>
struct FromJsonConverter<unsigned long>
{
    static unsigned long get(const QJsonValue& value);
};

/// A Bool, a number or a string, as QVariant::toString writes it, in UTF-8.
template <>
struct FromJsonConverter<std::string>
{
    static std::string get(const QJsonValue& value);
};

template <>
struct FromJsonConverter<std::multimap<std::string, std::string>>
{
    static std::multimap<std::string, std::string> get(const QJsonValue& value);
};

template <typename T>
struct FromJsonConverter<T, std::enable_if_t<qt::isMetaEnum<T>, T>>
{
    static T get(const QJsonValue& value) { return qt::metaEnumFromString<T>(FromJsonConverter<QString>::get(value)); }
};

namespace json {

template <typename T>
T fromValue(const QJsonValue& value)
{
    return FromJsonConverter<T>::get(value);
}

namespace detail {

/// Puts part in front of the error's key path ("part > old path").
void prependKey(boost::exception& error, const QString& part);

template <typename C, typename = void>
struct HasPushBack : std::false_type
{
};
template <typename C>
struct HasPushBack<C, std::void_t<decltype(std::declval<C&>().push_back(std::declval<typename C::value_type>()))>>
    : std::true_type
{
};

} // namespace detail

/// The member k of o as a T; an absent member is MissingNode. Errors carry k in their key path.
template <typename T>
T fromObject(const QJsonObject& o, const QString& k)
{
    try {
        const QJsonValue value = o.value(k);
        if (value.isUndefined()) {
            BOOST_THROW_EXCEPTION(exception::json::MissingNode());
        }
        return fromValue<T>(value);
    } catch (boost::exception& error) {
        detail::prependKey(error, k);
        throw;
    }
}

/// The member k of o as a T, or d when the member is absent or null. A present value of the
/// wrong type is an error, not a reason to use the default.
template <typename T>
T fromObjectWithDefault(const QJsonObject& o, const QString& k, const T& d)
{
    const QJsonValue value = o.value(k);
    if (value.isUndefined() || value.isNull()) {
        return d;
    }
    try {
        return fromValue<T>(value);
    } catch (boost::exception& error) {
        detail::prependKey(error, k);
        throw;
    }
}

} // namespace json

template <typename C>
struct FromJsonConverter<C, std::enable_if_t<json::isContainer<C>, C>>
{
    static C get(const QJsonValue& value)
    {
        const QJsonArray array = FromJsonConverter<QJsonArray, QJsonArray>::get(value);
        C result;
        for (int index = 0; index < array.size(); ++index) {
            try {
                append(result, json::fromValue<typename C::value_type>(array.at(index)));
            } catch (boost::exception& error) {
                json::detail::prependKey(error, QString::number(index));
                throw;
            }
        }
        return result;
    }

private:
    static void append(C& container, typename C::value_type&& item)
    {
        if constexpr (json::detail::HasPushBack<C>::value) {
            container.push_back(std::move(item));
        } else {
            *json::QtInsertIterator<C>(container) = std::move(item);
        }
    }
};
