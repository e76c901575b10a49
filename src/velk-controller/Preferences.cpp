#include "velk-controller/Preferences.h"

#include "json/JsonComposer.h"
#include "velk-controller/IdentityText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

#include <arpa/inet.h>
#include <netinet/in.h>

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

/// An address in one of its standard text forms: dotted decimal IPv4 (four parts, no leading
/// zeros), or IPv6, optionally with a zone ("fe80::1%eth0": an interface name or index).
bool isIpAddress(const QString& host)
{
    const int zone = host.indexOf(QLatin1Char('%'));
    const QByteArray address = host.left(zone).toLatin1();
    if (zone < 0) {
        in_addr ipv4{};
        in6_addr ipv6{};
        return ::inet_pton(AF_INET, address.constData(), &ipv4) == 1
               || ::inet_pton(AF_INET6, address.constData(), &ipv6) == 1;
    }
    const QString zoneName = host.mid(zone + 1);
    static const QRegularExpression interfaceName(QStringLiteral("^[^/:%\\s]{1,15}$"));
    in6_addr ipv6{};
    return interfaceName.match(zoneName).hasMatch() && ::inet_pton(AF_INET6, address.constData(), &ipv6) == 1;
}

/// A host name as DNS and /etc/hosts write them (RFC 1123): dot-separated labels of letters,
/// digits and inner hyphens, each 1 to 63 characters, 253 in all, a final dot allowed. The last
/// label is not all digits, so that "256.1.1.1" or "127.1" is no name: it is a mistyped address.
bool isHostName(const QString& host)
{
    const QString name = host.endsWith(QLatin1Char('.')) ? host.chopped(1) : host;
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QStringList labels = name.split(QLatin1Char('.'));
    if (name.size() > 253 || digits.match(labels.last()).hasMatch()) {
        return false;
    }
    return std::all_of(labels.begin(), labels.end(), [](const QString& part) { return label.match(part).hasMatch(); });
}

/// "host: ..." when the service could never listen on the host; empty when it may (a valid name
/// or address that is not yet on the machine may come with the network).
std::optional<QString> hostProblem(const QJsonObject& object, const QString& host)
{
    const auto problem = [&object](const char* what) {
        return QStringLiteral("%1: %2 %3")
            .arg(QLatin1String(hostTag), written(object.value(QLatin1String(hostTag))), QLatin1String(what));
    };
    if (host.isEmpty()) {
        return QStringLiteral("%1: empty").arg(QLatin1String(hostTag));
    }
    if (host.trimmed().isEmpty()) {
        return problem("is blank");
    }
    if (std::any_of(host.begin(), host.end(), [](QChar c) { return c.category() == QChar::Other_Control; })) {
        return problem("holds a control character");
    }
    if (!isIpAddress(host) && !isHostName(host)) {
        return problem("is neither an IP address nor a host name");
    }
    return std::nullopt;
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
    return hostProblem(object, read.host);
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
