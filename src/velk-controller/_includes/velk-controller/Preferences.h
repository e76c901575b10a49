#pragma once

#include "json/JsonParser.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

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

/// What start-up has to say about a preferences file, one "key: ..." text per value.
struct PreferencesReview
{
    /// A port that is not a whole number from 1 to 65535, both ports the same, or a host that the
    /// service can never listen on (empty, blank, holding a control character, or neither an IP
    /// address nor a host name): no default is a safe guess of where the service should listen, so
    /// start-up stops.
    std::optional<QString> refusal;
    /// The values the reader replaced by their defaults (a release type that is not an identity
    /// text, a time limit that is not a whole number in its range), each with the default.
    QStringList replaced;
};

/// Throws as the reader does for a file that it ignores as a whole (a member of the wrong JSON type).
PreferencesReview reviewPreferences(const QJsonObject& file);

} // namespace velkcontroller

/// Each member that is absent or null keeps its default; a member of another JSON type fails
/// the whole read. Other members are ignored. A member of the right type whose value cannot be
/// used (see reviewPreferences) keeps its default too.
template <>
struct FromJsonConverter<velkcontroller::Preferences>
{
    static velkcontroller::Preferences get(const QJsonValue& value);
};
