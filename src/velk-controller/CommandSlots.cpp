#include "velk-controller/CommandSlots.h"

#include "httpconnector/HttpServer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace {

/// What the descriptor limit leaves beyond the process's own descriptors.
std::uint64_t beyondReserve(std::uint64_t limit)
{
    return limit > http::HttpServer::descriptorReserve ? limit - http::HttpServer::descriptorReserve : 0;
}

} // namespace

namespace velkcontroller {

CommandSlots::CommandSlots(std::size_t count)
    : m_count(std::max<std::size_t>(1, count))
{
}

std::size_t CommandSlots::maxCommands()
{
    return http::HttpServer::maxWorkers;
}

std::size_t CommandSlots::fromDescriptorLimit(std::uint64_t limit)
{
    // What the two servers leave: the last third, or all beyond their caps once they reach them.
    const std::uint64_t beyond = beyondReserve(limit);
    const std::uint64_t servers = 2 * static_cast<std::uint64_t>(http::HttpServer::maxConnections);
    const std::uint64_t left = std::max(beyond / 3, beyond > servers ? beyond - servers : 0);
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(left / descriptorsPerCommand, 1, static_cast<std::uint64_t>(maxCommands())));
}

std::size_t CommandSlots::fromDescriptorLimit()
{
    const std::optional<std::uint64_t> limit = http::HttpServer::softDescriptorLimit();
    return limit ? fromDescriptorLimit(*limit) : maxCommands();
}

CommandSlots::Slot::Slot(Slot&& other) noexcept
    : m_slots(std::exchange(other.m_slots, nullptr))
{
}

CommandSlots::Slot::~Slot()
{
    if (m_slots != nullptr) {
        m_slots->release();
    }
}

CommandSlots::Slot CommandSlots::acquire(const std::function<bool()>& stopWaiting, int pollInterval)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.empty() && m_inUse < m_count) {
        ++m_inUse;
        return Slot(this);
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_queue.push_back(ticket);
    for (;;) {
        // First: a slot freed by a cancelled command must not go to a command of the same cancel.
        if (stopWaiting()) {
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), ticket));
            // Leaving the front lets the next caller take a free slot.
            m_changed.notify_all();
            return Slot(nullptr);
        }
        if (m_queue.front() == ticket && m_inUse < m_count) {
            m_queue.pop_front();
            ++m_inUse;
            // The next in the queue may find a slot free too.
            m_changed.notify_all();
            return Slot(this);
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(pollInterval));
    }
}

std::size_t CommandSlots::inUse() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inUse;
}

std::size_t CommandSlots::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void CommandSlots::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inUse;
    }
    m_changed.notify_all();
}

} // namespace velkcontroller
