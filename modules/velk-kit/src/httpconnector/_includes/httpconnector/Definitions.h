#pragma once

namespace http {

/// The login server's route name.
constexpr const char* loginPath = "login";

/// The HTTP status codes that the kit answers with or reacts to.
enum class HttpCode : int
{
    Ok = 200,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotAcceptable = 406,
    PayloadTooLarge = 413,
    UnsupportedMediaType = 415,
    InternalServerError = 500,
    NotImplemented = 501,
    ServiceUnavailable = 503,
};

} // namespace http
