/*
 * Makes new device identifiers from a fixed count of random Latin letters, converted from UTF-8.
 */
#include "core/IdUtility.h"

#include "qt/RandomString.h"
#include "qt/Strings.h"

namespace velkcore {

namespace {
constexpr unsigned long deviceIdLength = 20;
}

DeviceID generateDeviceId()
{
    return strings::fromUtf8(utils::randomLatinString(deviceIdLength));
}

} // namespace velkcore
