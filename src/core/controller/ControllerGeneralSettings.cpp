/*
 * Converts the controller's identity to and from JSON. toJsonObject writes all three members under
 * their tags, and the ToJsonConverter specialisation hands its work to it. The FromJsonConverter
 * reads an object back one member at a time.
 */
#include "core/controller/ControllerGeneralSettings.h"

namespace velkcore {

QJsonObject toJsonObject(const ControllerGeneralSettings& settings)
{
    using Tag = ControllerGeneralSettings::Tag;
    return json::JsonObjectBuilder()
        .add(Tag::id, settings.id)
        .add(Tag::name, settings.name)
        .add(Tag::releaseType, settings.releaseType);
}

} // namespace velkcore

QJsonValue ToJsonConverter<velkcore::ControllerGeneralSettings>::convert(
    const velkcore::ControllerGeneralSettings& settings)
{
    return velkcore::toJsonObject(settings);
}

velkcore::ControllerGeneralSettings FromJsonConverter<velkcore::ControllerGeneralSettings>::get(const QJsonValue& value)
{
    using Tag = velkcore::ControllerGeneralSettings::Tag;
    const QJsonObject object = FromJsonConverter<QJsonObject, QJsonObject>::get(value);
    velkcore::ControllerGeneralSettings settings;
    // Each default is the member's default-constructed value, so an absent tag leaves that member
    // empty instead of failing the read.
    settings.id = json::fromObjectWithDefault(object, Tag::id, settings.id);
    settings.name = json::fromObjectWithDefault(object, Tag::name, settings.name);
    settings.releaseType = json::fromObjectWithDefault(object, Tag::releaseType, settings.releaseType);
    return settings;
}
