#pragma once

#include "exception/General.h"

namespace exception {

/// A lookup under a key under which nothing is registered.
class MissingEntity : public virtual General
{
};

} // namespace exception
