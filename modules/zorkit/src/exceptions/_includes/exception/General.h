#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>

#include "qt/Strings.h"

namespace exception {

/// Root of every error the system raises. Context travels as Boost error-info entries;
/// what() is Boost's verbose diagnostic text: throw site, dynamic type, one line per entry.
/// The text is rebuilt on each call and stored inside the object.
class General : public virtual boost::exception, public virtual std::exception
{
public:
    const char* what() const noexcept override { return boost::diagnostic_information_what(*this, true); }
};

} // namespace exception
