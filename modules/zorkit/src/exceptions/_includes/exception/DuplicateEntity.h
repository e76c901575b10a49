#pragma once

#include "exception/General.h"

namespace exception {

/// Something registered a second time under the same key.
class DuplicateEntity : public virtual General
{
};

} // namespace exception
