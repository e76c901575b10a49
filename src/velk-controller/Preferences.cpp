#include "velk-controller/Preferences.h"

#include "json/JsonComposer.h"
#include "velk-controller/IdentityText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace {

constexpr const char* hostTag = "host";
constexpr const char* mainPortTag = "main_port";
constexpr const char* breakPortTag = "break_port";
constexpr const char* releaseTypeTag = "release_type";
constexpr const char* processTimeoutTag = "process_timeout";
constexpr const char* fileReceiveTimeoutTag = "file_receive_timeout";

constexpr int maxPort = 65535;
constexpr int maxMilliseconds = std::numeric_limits<int>::max();

/// The whole numbers a numeric member may hold.
struct Range
{
    int lowest;
    int highest;
};

constexpr Range portRange{1, maxPort};
/// 0: no limit.
constexpr Range processTimeoutRange{0, maxMilliseconds};
/// 0 or less would remove every upload at the first check, between two of its parts.
constexpr Range fileReceiveTimeoutRange{1, maxMilliseconds};

/// Whether the member is present and not null: absent and null members keep their default.
bool isGiven(const QJsonValue& value)
{
    return !value.isUndefined() && !value.isNull();
}

/// The member as a whole number within the range; empty when it is a number that is not one
/// (a fraction is not rounded: 2500.7 is as unusable as -1000). Another JSON type throws as the
/// kit's integer reader does, with the key.
std::optional<int> wholeNumber(const QJsonObject& object, const char* key, Range range)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) {
        static_cast<void>(json::fromObjectWithDefault(object, QLatin1String(key), 0));
    }
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < range.lowest || number > range.highest) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

/// The member when it is usable; the default when it is absent, null or unusable.
int numberOrDefault(const QJsonObject& object, const char* key, Range range, int fallback)
{
    if (!isGiven(object.value(QLatin1String(key)))) {
        return fallback;
    }
    return wholeNumber(object, key, range).value_or(fallback);
}

/// The member in its JSON form, for a log line: a control character in a string stays escaped.
QString written(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

/// "key: value is not rule": what makes a given member unusable, or empty.
std::optional<QString> numberProblem(const QJsonObject& object, const char* key, Range range)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!isGiven(value) || wholeNumber(object, key, range)) {
        return std::nullopt;
    }
    return QStringLiteral("%1: %2 is not a whole number from %3 to %4")
        .arg(QLatin1String(key), written(value))
        .arg(range.lowest)
        .arg(range.highest);
}

/// Ports and host: the service must not listen anywhere else than where the file says.
std::optional<QString> listeningProblem(const QJsonObject& object, const velkcontroller::Preferences& read)
{
    for (const char* key : {mainPortTag, breakPortTag}) {
        if (std::optional<QString> problem = numberProblem(object, key, portRange)) {
            return problem;
        }
    }
    if (read.mainPort == read.breakPort) {
        return QStringLiteral("%1 and %2: both %3")
            .arg(QLatin1String(mainPortTag), QLatin1String(breakPortTag))
            .arg(read.mainPort);
    }
    if (read.host.isEmpty()) {
        return QStringLiteral("%1: empty").arg(QLatin1String(hostTag));
    }
    return std::nullopt;
}

} // namespace

namespace velkcontroller {

QJsonObject toJsonObject(const Preferences& preferences)
{
    return json::JsonObjectBuilder()
        .add(hostTag, preferences.host)
        .add(mainPortTag, preferences.mainPort)
        .add(breakPortTag, preferences.breakPort)
        .add(releaseTypeTag, preferences.releaseType)
        .add(processTimeoutTag, preferences.processTimeout)
        .add(fileReceiveTimeoutTag, preferences.fileReceiveTimeout);
}

PreferencesReview reviewPreferences(const QJsonObject& file)
{
    const Preferences read = FromJsonConverter<Preferences>::get(file);
    PreferencesReview review;
    review.refusal = listeningProblem(file, read);
    const Preferences defaults;
    const QJsonValue releaseType = file.value(QLatin1String(releaseTypeTag));
    if (isGiven(releaseType) && !isIdentityText(releaseType.toString())) {
        review.replaced << QStringLiteral("%1: %2 is not %3: the default \"%4\" is in force")
                               .arg(QLatin1String(releaseTypeTag), written(releaseType),
                                    QLatin1String(identityTextRule), defaults.releaseType);
    }
    const std::pair<const char*, std::pair<Range, int>> timeouts[] = {
        {processTimeoutTag, {processTimeoutRange, defaults.processTimeout}},
        {fileReceiveTimeoutTag, {fileReceiveTimeoutRange, defaults.fileReceiveTimeout}},
    };
    for (const auto& [key, rule] : timeouts) {
        if (std::optional<QString> problem = numberProblem(file, key, rule.first)) {
            review.replaced << QStringLiteral("%1: the default %2 is in force").arg(*problem).arg(rule.second);
        }
    }
    return review;
}

} // namespace velkcontroller

velkcontroller::Preferences FromJsonConverter<velkcontroller::Preferences>::get(const QJsonValue& value)
{
    const QJsonObject object = FromJsonConverter<QJsonObject, QJsonObject>::get(value);
    velkcontroller::Preferences p;
    p.host = json::fromObjectWithDefault(object, hostTag, p.host);
    p.mainPort = numberOrDefault(object, mainPortTag, portRange, p.mainPort);
    p.breakPort = numberOrDefault(object, breakPortTag, portRange, p.breakPort);
    const QString releaseType = json::fromObjectWithDefault(object, releaseTypeTag, p.releaseType);
    if (velkcontroller::isIdentityText(releaseType)) {
        p.releaseType = releaseType;
    }
    p.processTimeout = numberOrDefault(object, processTimeoutTag, processTimeoutRange, p.processTimeout);
    p.fileReceiveTimeout =
        numberOrDefault(object, fileReceiveTimeoutTag, fileReceiveTimeoutRange, p.fileReceiveTimeout);
    return p;
}
