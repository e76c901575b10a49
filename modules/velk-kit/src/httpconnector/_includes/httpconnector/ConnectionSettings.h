#pragma once

#include <QString>

namespace http {

/// Where a server listens or a client connects.
struct ConnectionSettings
{
    QString host;
    int port = 0;

    /// Field by field.
    bool operator==(const ConnectionSettings& other) const;
    bool operator!=(const ConnectionSettings& other) const;
};

} // namespace http
