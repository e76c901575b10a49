#pragma once

#include "exception/General.h"

#include <boost/exception/info.hpp>

#include <string>

namespace exception {

/// The network layer's description of what failed.
using NetworkInfo = boost::error_info<struct valueInfo_, std::string>;

/// A network operation (listening, connecting) that the system could not carry out.
class NetworkError : public virtual General
{
};

} // namespace exception
