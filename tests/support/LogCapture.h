#pragma once

#include "log/Log2.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct LogRecord
{
    appkit::logger::SeverityLevel severity;
    std::string message;
};

/// Captures the records of the process-wide logger from construction to destruction.
/// Safe against records pushed from other threads.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;

    /// Records of that severity whose message contains the text.
    std::vector<LogRecord> find(appkit::logger::SeverityLevel severity, const std::string& text) const;
    bool contains(appkit::logger::SeverityLevel severity, const std::string& text) const;

private:
    struct Store;
    std::shared_ptr<Store> m_store;
    boost::shared_ptr<void> m_sink;
};

} // namespace testsupport
