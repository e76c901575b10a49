#pragma once

#include "exception/StringParseFailed.h"

#include <QMetaEnum>
#include <QString>

#include <type_traits>

namespace qt {

/// True for enumerations registered with Qt's meta-object system (Q_ENUM, Q_ENUM_NS).
template <typename T>
constexpr bool isMetaEnum = std::is_enum<T>::value&& QtPrivate::IsQEnumHelper<T>::Value;

/// The key name of the value; a null text when the value has no name.
template <typename T>
QString metaEnumToString(T value)
{
    return QString::fromLatin1(QMetaEnum::fromType<T>().valueToKey(static_cast<int>(value)));
}

/// The value named exactly (case included) by the text; throws StringParseFailed<QString>.
template <typename T>
T metaEnumFromString(const QString& name)
{
    bool found = false;
    const int value = QMetaEnum::fromType<T>().keyToValue(name.toLatin1().constData(), &found);
    if (!found) {
        BOOST_THROW_EXCEPTION(exception::StringParseFailed<QString>(name));
    }
    return static_cast<T>(value);
}

} // namespace qt
