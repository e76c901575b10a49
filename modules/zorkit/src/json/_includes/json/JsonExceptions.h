#pragma once

#include "exception/General.h"

#include <QString>

namespace exception::json {

/// Key path of a JSON error: outermost part first, parts joined by " > ".
using Key = boost::error_info<struct jsonKey_, QString>;

/// Input that is not the JSON that was asked for.
class InvalidJson : public virtual General
{
};

/// A required object member is absent.
class MissingNode : public virtual InvalidJson
{
};

/// A JSON value of the wrong JSON type for the requested value type.
class UnexpectedType : public virtual InvalidJson
{
};

/// A JSON value of the right type whose content cannot be converted.
class UnexpectedValue : public virtual InvalidJson
{
};

} // namespace exception::json
