#pragma once

#include "core/IdUtility.h"
#include "json/JsonComposer.h"
#include "json/JsonParser.h"

#include <QJsonObject>
#include <QString>

namespace velkcore {

/// The controller's identity, kept in the general settings file. Empty texts when unknown.
struct ControllerGeneralSettings
{
    struct Tag
    {
        static constexpr const char* id = "id";
        static constexpr const char* name = "name";
        static constexpr const char* releaseType = "release_type";
    };

    ID id;
    QString name;
    QString releaseType;
};

/// All three members, as strings, empty ones included.
QJsonObject toJsonObject(const ControllerGeneralSettings& settings);

} // namespace velkcore

template <>
struct ToJsonConverter<velkcore::ControllerGeneralSettings>
{
    static QJsonValue convert(const velkcore::ControllerGeneralSettings& settings);
};

/// A member that is absent or null reads as the empty text; any other non-string fails the read.
template <>
struct FromJsonConverter<velkcore::ControllerGeneralSettings>
{
    static velkcore::ControllerGeneralSettings get(const QJsonValue& value);
};
