#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velkcontroller {

/// How many commands may run at once, and the wait for a turn: a command beyond the count waits,
/// in order of arrival, until one ends or until its own wait ends (its time limit, a cancel).
///
/// Each running command holds descriptorsPerCommand descriptors beside its connection, so the
/// count comes from the descriptor limit (fromDescriptorLimit): without it, a burst of commands
/// takes the last descriptors and its commands fail to start, or starve the connections.
///
/// Any thread; m_mutex guards the count and the queue.
class CommandSlots
{
public:
    /// At its start a command holds both ends of three pipes (standard input, output and error)
    /// and then a process descriptor once the child's ends are closed; its connection is counted
    /// with the server's.
    static constexpr std::size_t descriptorsPerCommand = 6;

    /// At least one.
    explicit CommandSlots(std::size_t count);

    CommandSlots(const CommandSlots&) = delete;
    CommandSlots& operator=(const CommandSlots&) = delete;

    /// The commands that what the two servers (http::HttpServer::connectionCap) leave of a soft
    /// limit of limit descriptors can run at once; at least one.
    static std::size_t fromDescriptorLimit(std::uint64_t limit);
    /// The same for the process's soft limit now; maxCommands when unlimited.
    static std::size_t fromDescriptorLimit();

    /// More commands than this never run at once whatever the limit: the main server's workers
    /// serve at most as many requests.
    static std::size_t maxCommands();

    /// Holds one slot until destroyed; holds none when the wait ended first.
    class Slot
    {
    public:
        Slot(Slot&& other) noexcept;
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;

        bool held() const { return m_slots != nullptr; }

    private:
        friend class CommandSlots;
        explicit Slot(CommandSlots* slots)
            : m_slots(slots)
        {
        }
        CommandSlots* m_slots;
    };

    /// Takes a slot: at once when one is free and nobody waits; otherwise waits for one while
    /// stopWaiting() is false, asked before each try and at least every pollInterval milliseconds,
    /// under the slots' lock. Callers are served in the order of their calls.
    Slot acquire(const std::function<bool()>& stopWaiting, int pollInterval);

    std::size_t count() const { return m_count; }
    /// Slots taken now, and callers waiting for one.
    std::size_t inUse() const;
    std::size_t waiting() const;

private:
    void release();

    const std::size_t m_count;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_inUse = 0;
    /// Tickets of the callers waiting, oldest first.
    std::deque<std::uint64_t> m_queue;
    std::uint64_t m_nextTicket = 0;
};

} // namespace velkcontroller
