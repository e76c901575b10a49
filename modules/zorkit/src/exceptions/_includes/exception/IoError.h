#pragma once

#include "exception/ErrorInfo.h"
#include "exception/General.h"

#include <QString>

#include <string>
#include <system_error>

namespace exception {

using FilePath = boost::error_info<struct filePath_, QString>;

/// A file that cannot be opened, read or written; the path and the system's reason ride along.
class IoError : public virtual General
{
};

/// The system's text for an errno value.
inline std::string systemError(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

/// Throws IoError with the path and the reason (UTF-8) as its entries.
[[noreturn]] inline void throwIoError(const QString& path, const std::string& reason)
{
    BOOST_THROW_EXCEPTION(IoError() << FilePath(path) << ExceptionInfo(reason));
}

} // namespace exception
