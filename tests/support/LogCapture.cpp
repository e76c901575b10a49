/*
 * Captures Boost.Log output during tests as severity and message pairs. The constructor registers
 * a synchronous sink whose backend appends each record to a mutex-guarded store, and the
 * destructor unregisters it. Queries take a locked snapshot and then filter it by exact severity
 * and message substring.
 */
#include "LogCapture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace testsupport {

// Shared between the capture object and the sink's push callback, so the store stays alive as long
// as either one holds it.
struct LogCapture::Store
{
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

namespace {

class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
{
public:
    explicit CaptureBackend(std::function<void(LogRecord)> push)
        : m_push(std::move(push))
    {
    }

    void consume(const boost::log::record_view& record)
    {
        // A record without a "Severity" attribute is stored as Trace, and one without a message is
        // stored with an empty string.
        const auto severity = boost::log::extract<appkit::logger::SeverityLevel>("Severity", record);
        const auto message = record[boost::log::expressions::smessage];
        m_push({severity ? *severity : appkit::logger::SeverityLevel::Trace, message ? message.get() : std::string()});
    }

private:
    std::function<void(LogRecord)> m_push;
};

using CaptureSink = boost::log::sinks::synchronous_sink<CaptureBackend>;

} // namespace

LogCapture::LogCapture()
    : m_store(std::make_shared<Store>())
{
    // The lambda captures the shared store rather than this, so logging never touches the
    // LogCapture object itself.
    auto backend = boost::make_shared<CaptureBackend>([store = m_store](LogRecord record) {
        std::lock_guard<std::mutex> lock(store->mutex);
        store->records.push_back(std::move(record));
    });
    auto sink = boost::make_shared<CaptureSink>(backend);
    boost::log::core::get()->add_sink(sink);
    m_sink = sink;
}

LogCapture::~LogCapture()
{
    // The cast restores the concrete sink type from the stored pointer so the same sink added in
    // the constructor is removed.
    boost::log::core::get()->remove_sink(boost::static_pointer_cast<CaptureSink>(m_sink));
}

std::vector<LogRecord> LogCapture::records() const
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    // Returns a copy made under the lock, so callers can iterate without holding the mutex.
    return m_store->records;
}

std::vector<LogRecord> LogCapture::find(appkit::logger::SeverityLevel severity, const std::string& text) const
{
    std::vector<LogRecord> found;
    for (const LogRecord& record : records()) {
        // Severity must match exactly; an empty text matches every message of that severity.
        if (record.severity == severity && record.message.find(text) != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

bool LogCapture::contains(appkit::logger::SeverityLevel severity, const std::string& text) const
{
    return !find(severity, text).empty();
}

} // namespace testsupport
