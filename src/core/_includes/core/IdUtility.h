#pragma once

#include <QString>

namespace velkcore {

/// An identifier held as text.
using ID = QString;
using DeviceID = ID;

/// A new device identifier: 20 random Latin letters from the system's secure random source.
DeviceID generateDeviceId();

} // namespace velkcore
