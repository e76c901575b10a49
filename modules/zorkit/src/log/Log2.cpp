/*
 * Sets up the process-wide Boost.Log logger from a settings file and lets Boost.Log read and write
 * SeverityLevel by name. The constructor reads the file, registers the "Severity" formatter and
 * filter factories once, applies the settings and then adds the common attributes. Any settings
 * error is rethrown as LogSetupFailed, carrying the file's path and the original message. The
 * stream operators map each enum value to its name in severityNames by index.
 */
#include "log/Log2.h"

#include "exception/ErrorInfo.h"
#include "exception/IoError.h"
#include "files/RegularFile.h"

#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/from_stream.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <istream>
#include <ostream>
#include <sstream>

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(APPKIT_LOGGER, appkit::logger::LoggerType)

namespace appkit::logger {

namespace {

// Indexed by the numeric SeverityLevel: Trace (0) is "trace" and Fatal (5) is "fatal". Reordering
// this array changes both operators.
constexpr std::array<const char*, 6> severityNames = {"trace", "debug", "info", "warning", "error", "fatal"};

class LogSetupFailed : public virtual exception::General
{
};

void registerSeverity()
{
    // A function-local static, so the factories are registered only once, however many Log2
    // objects are built.
    static const bool registered = [] {
        boost::log::register_simple_formatter_factory<SeverityLevel, char>("Severity");
        boost::log::register_simple_filter_factory<SeverityLevel, char>("Severity");
        return true;
    }();
    (void)registered;
}

} // namespace

std::ostream& operator<<(std::ostream& stream, SeverityLevel level)
{
    const auto index = static_cast<std::size_t>(level);
    // A value outside 0..5, made by a cast, is written as its number: 7 prints "7".
    if (index < severityNames.size()) {
        return stream << severityNames[index];
    }
    return stream << static_cast<int>(level);
}

std::istream& operator>>(std::istream& stream, SeverityLevel& level)
{
    std::string name;
    stream >> name;
    // Case-insensitive, so "WARNING" and "Warning" both parse to Warning (3).
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = std::find(severityNames.begin(), severityNames.end(), name);
    if (found == severityNames.end()) {
        // An unknown name sets failbit and leaves level unchanged.
        stream.setstate(std::ios::failbit);
    } else {
        level = static_cast<SeverityLevel>(found - severityNames.begin());
    }
    return stream;
}

Log2::Log2(const std::string& iniPath)
{
    // Never waits on a FIFO or a device put in the file's place: start-up would hang for good.
    const QByteArray content = files::readRegularFile(QString::fromStdString(iniPath));
    std::istringstream settings(content.toStdString());
    // Must run before init_from_stream, which parses the settings' filters and formats that name
    // Severity.
    registerSeverity();
    try {
        boost::log::init_from_stream(settings);
    } catch (const std::exception& error) {
        BOOST_THROW_EXCEPTION(LogSetupFailed() << exception::FilePath(QString::fromStdString(iniPath))
                                               << exception::ExceptionInfo(error.what()));
    }
    boost::log::add_common_attributes();
}

Log2::~Log2() = default;

} // namespace appkit::logger
