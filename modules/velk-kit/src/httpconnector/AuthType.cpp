/*
 * Maps AuthType values to their scheme names and back, with Unknown for anything unmatched.
 */
#include "httpconnector/AuthType.h"

namespace http {

namespace {

const QString UNKNOWN_NAME = QStringLiteral("Unknown");
const QString BASIC_NAME = QStringLiteral("Basic");
const QString BEARER_NAME = QStringLiteral("Bearer");

} // namespace

QString AuthType::toString(Value value)
{
    switch (value) {
    case BASIC:
        return BASIC_NAME;
    case BEARER:
        return BEARER_NAME;
    default:
        return UNKNOWN_NAME;
    }
}

AuthType::Value AuthType::fromString(const QString& name)
{
    // The comparison is case-sensitive, so "basic" yields UNKNOWN.
    if (name == BASIC_NAME) {
        return BASIC;
    }
    if (name == BEARER_NAME) {
        return BEARER;
    }
    return UNKNOWN;
}

} // namespace http
