/*
 * Two settings are equal when both host and port match, and inequality is the negation of that.
 */
#include "httpconnector/ConnectionSettings.h"

namespace http {

bool ConnectionSettings::operator==(const ConnectionSettings& other) const
{
    return host == other.host && port == other.port;
}

bool ConnectionSettings::operator!=(const ConnectionSettings& other) const
{
    return !(*this == other);
}

} // namespace http
