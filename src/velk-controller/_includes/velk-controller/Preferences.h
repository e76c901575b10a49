#pragma once

#include "json/JsonParser.h"

#include <QJsonObject>
#include <QString>

namespace velkcontroller {

/// The service's configuration; the initialisers are the defaults for missing keys.
struct Preferences
{
    QString host = QStringLiteral("0.0.0.0");
    int mainPort = 80;
    int breakPort = 81;
    /// Put into the general settings when they have none.
    QString releaseType = QStringLiteral("stable");
    /// Milliseconds; 0 means no limit.
    int processTimeout = 120000;
    /// Milliseconds of silence after which an unfinished upload is removed.
    int fileReceiveTimeout = 150000;
};

/// Exactly the six members.
QJsonObject toJsonObject(const Preferences& preferences);

} // namespace velkcontroller

/// Each member that is absent or null keeps its default; a member of another JSON type fails
/// the whole read. Other members are ignored.
template <>
struct FromJsonConverter<velkcontroller::Preferences>
{
    static velkcontroller::Preferences get(const QJsonValue& value);
};
