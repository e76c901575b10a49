#pragma once

#include "exception/ErrorInfo.h"
#include "exception/General.h"
#include "httpconnector/Definitions.h"

#include <string>
#include <utility>

namespace exception::http {

struct tag_response_status
{
};
struct tag_response_message
{
};

/// The status that the server answers with.
using ResponseStatus = boost::error_info<tag_response_status, ::http::HttpCode>;
/// A short text that names the failure.
using ResponseMessage = boost::error_info<tag_response_message, std::string>;
/// The HTTP library's transport error number of a client request that got no reply. It shares
/// the tag of ResponseStatus but is a distinct entry, so one error can carry both.
using HttpErrorInfo = boost::error_info<tag_response_status, int>;

/// A failed HTTP exchange; its status and message travel as entries.
class Exception : public General
{
};

/// A route or a call whose method has no HTTP verb (UNDEFINED, COUNT).
class UnsupportedMethod : public Exception
{
};

/// An error that answers with the status and the message. Throw it with BOOST_THROW_EXCEPTION,
/// which records the throw site.
inline Exception responseError(::http::HttpCode status, std::string message)
{
    Exception error;
    error << ResponseStatus(status) << ResponseMessage(std::move(message));
    return error;
}

/// The status that the error carries, else 500. Any std::exception may be passed.
template <typename E>
::http::HttpCode responseErrorStatus(const E& error)
{
    return exception::info<ResponseStatus>(error, ::http::HttpCode::InternalServerError);
}

/// The message that the error carries, else "Internal server error".
template <typename E>
std::string responseErrorMessage(const E& error)
{
    return exception::info<ResponseMessage>(error, std::string("Internal server error"));
}

/// The transport error number that the error carries, else 0.
template <typename E>
int httpErrorInfo(const E& error)
{
    return exception::info<HttpErrorInfo>(error, 0);
}

} // namespace exception::http
