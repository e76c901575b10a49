#pragma once

#include "exception/General.h"

namespace exception {

/// A value or name outside a closed set.
class InvalidValue : public virtual General
{
};

} // namespace exception
