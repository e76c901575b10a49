/*
 * Orders routes by path, then method, so routes are equal only when both match.
 */
#include "httpconnector/HttpRoute.h"

#include <tuple>

namespace http {

bool operator<(const HttpRoute& left, const HttpRoute& right)
{
    return std::tie(left.path, left.method) < std::tie(right.path, right.method);
}

} // namespace http
