#include "velk-controller/Preferences.h"

#include "json/JsonComposer.h"

namespace {

constexpr const char* hostTag = "host";
constexpr const char* mainPortTag = "main_port";
constexpr const char* breakPortTag = "break_port";
constexpr const char* releaseTypeTag = "release_type";
constexpr const char* processTimeoutTag = "process_timeout";
constexpr const char* fileReceiveTimeoutTag = "file_receive_timeout";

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

} // namespace velkcontroller

velkcontroller::Preferences FromJsonConverter<velkcontroller::Preferences>::get(const QJsonValue& value)
{
    const QJsonObject object = FromJsonConverter<QJsonObject, QJsonObject>::get(value);
    velkcontroller::Preferences p;
    p.host = json::fromObjectWithDefault(object, hostTag, p.host);
    p.mainPort = json::fromObjectWithDefault(object, mainPortTag, p.mainPort);
    p.breakPort = json::fromObjectWithDefault(object, breakPortTag, p.breakPort);
    p.releaseType = json::fromObjectWithDefault(object, releaseTypeTag, p.releaseType);
    p.processTimeout = json::fromObjectWithDefault(object, processTimeoutTag, p.processTimeout);
    p.fileReceiveTimeout = json::fromObjectWithDefault(object, fileReceiveTimeoutTag, p.fileReceiveTimeout);
    return p;
}
