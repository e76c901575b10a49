#pragma once

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <exception>
#include <string>

namespace exception {

using ExceptionInfo = boost::error_info<struct exceptionInfo_, std::string>;

/// The value of the entry Info that the error carries, else the default.
/// Any std::exception may be passed: the entry is looked up through a dynamic cast.
template <typename Info, typename T, typename E>
T info(const E& error, T defaultValue)
{
    if (const auto* boostError = dynamic_cast<const boost::exception*>(&error)) {
        if (const auto* value = boost::get_error_info<Info>(*boostError)) {
            return *value;
        }
    }
    return defaultValue;
}

} // namespace exception
