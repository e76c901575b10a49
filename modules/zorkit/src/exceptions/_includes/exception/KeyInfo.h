#pragma once

#include <boost/exception/info.hpp>
#include <boost/lexical_cast.hpp>

#include <string>

namespace exception {

/// The key of a duplicate or missing entity.
using KeyInfo = boost::error_info<struct keyInfo_, std::string>;

template <typename T>
KeyInfo toKeyInfo(T key)
{
    return KeyInfo(boost::lexical_cast<std::string>(key));
}

} // namespace exception
