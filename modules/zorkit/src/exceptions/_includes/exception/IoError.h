#pragma once

#include "exception/ErrorInfo.h"
#include "exception/General.h"

#include <QString>

namespace exception {

using FilePath = boost::error_info<struct filePath_, QString>;

/// A file that cannot be opened, read or written; the path and the system's reason ride along.
class IoError : public virtual General
{
};

} // namespace exception
