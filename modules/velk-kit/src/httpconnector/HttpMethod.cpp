/*
 * Maps HTTP method values to their upper-case names and back through one shared table of five
 * entries, UNDEFINED among them. toString scans the table for the value, fromString looks the name
 * up, and both throw InvalidValue when nothing matches.
 */
#include "httpconnector/HttpMethod.h"

#include "exception/InvalidValue.h"

#include <QMap>

namespace http {

namespace {

/// Built once, on first use from any thread; handed out as implicitly shared copies.
QMap<QString, HttpMethod::Value> methods()
{
    static const QMap<QString, HttpMethod::Value> table{
        {QStringLiteral("UNDEFINED"), HttpMethod::UNDEFINED},
        {QStringLiteral("DELETE"), HttpMethod::DELETE},
        {QStringLiteral("GET"), HttpMethod::GET},
        {QStringLiteral("POST"), HttpMethod::POST},
        {QStringLiteral("PUT"), HttpMethod::PUT},
    };
    return table;
}

} // namespace

QString HttpMethod::toString(Value value)
{
    const QMap<QString, Value> table = methods();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.value() == value) {
            return it.key();
        }
    }
    BOOST_THROW_EXCEPTION(exception::InvalidValue());
}

HttpMethod::Value HttpMethod::fromString(const QString& name)
{
    // COUNT has no name in the table, so it serves as the not-found marker; the lookup is
    // case-sensitive, so "get" throws.
    const Value value = methods().value(name, COUNT);
    if (value == COUNT) {
        BOOST_THROW_EXCEPTION(exception::InvalidValue());
    }
    return value;
}

} // namespace http
