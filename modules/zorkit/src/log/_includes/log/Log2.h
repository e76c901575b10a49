#pragma once

#include "qt/Strings.h"

#include <boost/current_function.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>

#include <iosfwd>
#include <string>

namespace appkit::logger {

enum class SeverityLevel
{
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};

/// Lower-case names ("trace" ... "fatal"), as log settings files write them.
std::ostream& operator<<(std::ostream& stream, SeverityLevel level);
std::istream& operator>>(std::istream& stream, SeverityLevel& level);

/// Applies a log settings file (Boost.Log's settings format: [Core] and [Sinks.*] sections,
/// with "Severity" usable in filters and formats). Built once at start-up and kept for the life
/// of the process. A missing or invalid file, or anything but a regular file, throws.
class Log2
{
public:
    explicit Log2(const std::string& iniPath);
    ~Log2();

    Log2(const Log2&) = delete;
    Log2& operator=(const Log2&) = delete;
};

using LoggerType = boost::log::sources::severity_channel_logger_mt<SeverityLevel, std::string>;

} // namespace appkit::logger

/// The process-wide logger, safe for several threads.
BOOST_LOG_GLOBAL_LOGGER(APPKIT_LOGGER, appkit::logger::LoggerType)

/// Opens a record on the "__default" channel with the place that logs; nothing is formatted
/// when the record is filtered out.
#define APPKIT_LOG(severity)                                                                                           \
    BOOST_LOG_CHANNEL_SEV(APPKIT_LOGGER::get(), std::string("__default"), (severity))                                  \
        << ::boost::log::add_value("Line", static_cast<int>(__LINE__))                                                 \
        << ::boost::log::add_value("File", std::string(__FILE__))                                                      \
        << ::boost::log::add_value("Function", std::string(BOOST_CURRENT_FUNCTION))

#define LOG_TRACE APPKIT_LOG(::appkit::logger::SeverityLevel::Trace)
#define LOG_DEBUG APPKIT_LOG(::appkit::logger::SeverityLevel::Debug)
#define LOG_INFO APPKIT_LOG(::appkit::logger::SeverityLevel::Info)
#define LOG_WARNING APPKIT_LOG(::appkit::logger::SeverityLevel::Warning)
#define LOG_ERROR APPKIT_LOG(::appkit::logger::SeverityLevel::Error)
#define LOG_FATAL APPKIT_LOG(::appkit::logger::SeverityLevel::Fatal)
