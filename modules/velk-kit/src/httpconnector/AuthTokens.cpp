/*
 * Converts AuthTokens to and from a JSON object holding the access and refresh tokens, and
 * converts a map of them to and from a JSON object keyed by the map's keys.
 */
#include "httpconnector/AuthTokens.h"

#include <exception>

QJsonValue ToJsonConverter<http::AuthTokens>::convert(const http::AuthTokens& tokens)
{
    // The keys are http::ACCESS_TOKEN and http::REFRESH_TOKEN, the same constants get() reads, so
    // a written object reads back to the same tokens.
    return QJsonObject(json::JsonObjectBuilder()
                           .add(http::ACCESS_TOKEN, tokens.accessToken)
                           .add(http::REFRESH_TOKEN, tokens.refreshToken));
}

http::AuthTokens FromJsonConverter<http::AuthTokens>::get(const QJsonValue& value)
{
    const QJsonObject object = json::fromValue<QJsonObject>(value);
    http::AuthTokens tokens;
    tokens.accessToken = json::fromObject<http::Token>(object, http::ACCESS_TOKEN);
    tokens.refreshToken = json::fromObject<http::Token>(object, http::REFRESH_TOKEN);
    return tokens;
}

QJsonValue ToJsonConverter<http::AuthTokensMap>::convert(const http::AuthTokensMap& map)
{
    QJsonObject object;
    for (const auto& [key, tokens] : map) {
        // Each value goes through the AuthTokens converter above, so each member becomes an object
        // holding its two tokens.
        object.insert(key, json::toValue(tokens));
    }
    return object;
}

http::AuthTokensMap FromJsonConverter<http::AuthTokensMap>::get(const QJsonValue& value)
{
    const QJsonObject object = json::fromValue<QJsonObject>(value);
    http::AuthTokensMap map;
    for (auto member = object.begin(); member != object.end(); ++member) {
        try {
            map.emplace(member.key(), json::fromValue<http::AuthTokens>(member.value()));
        } catch (const std::exception&) {
            // A malformed entry costs that entry only.
        }
    }
    return map;
}
