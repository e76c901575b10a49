#pragma once

#include "httpconnector/Httplib.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace http {

/// What the client addresses of one server hold: each address's connections and its shares of
/// the large-body and reply budgets, beside the server's totals, so that one address cannot
/// take a whole budget or every worker. An address is kept only while it holds a connection,
/// in a table sized once for the connections the server may hold: it never grows, and nothing
/// is allocated under its lock. Any thread.
class AddressShares
{
public:
    /// A peer's IP address in its IPv6 form: an IPv4 address as IPv4-mapped, so that a peer
    /// reaching a dual-stack listener counts as itself whichever way it came.
    using Address = std::array<std::uint8_t, 16>;

    enum class Budget
    {
        LargeBody,
        Reply,
    };
    enum class Taken
    {
        Yes,
        BudgetFull, ///< the server's budget has no room
        AddressShareFull, ///< the address holds its share already
    };
    struct Limits
    {
        std::uint64_t largeBodyBudget;
        std::uint64_t largeBodyShare; ///< of one address
        std::uint64_t replyBudget;
        std::uint64_t replyShare; ///< of one address
    };
    /// A refused connection, as enter() tells it.
    struct Refusal
    {
        /// Whether to log it: the first of the address's refusals, then at most one every
        /// reportInterval, so that a flood does not flood the log.
        bool report = false;
        /// Refused since the last report, this one included.
        std::uint64_t refused = 0;
    };

    static constexpr std::chrono::seconds reportInterval{10};

    /// The peer of a connected socket; all zeros when it has none.
    static Address peerAddress(socket_t socket);
    static Address fromSocketAddress(const sockaddr_storage& address);
    /// An IPv4-mapped address in dotted IPv4 form, any other in IPv6 text.
    static std::string text(const Address& address);

    explicit AddressShares(const Limits& limits);

    /// Sizes the table for at most maxConnections held at once, of which perAddress (at least
    /// 1) from one address. Called once, before anything else.
    void open(std::size_t maxConnections, std::size_t perAddress);

    /// Counts a connection of the address until leave(); false, nothing counted, when the
    /// address holds its share of connections already (or the table is full).
    bool enter(const Address& address, Refusal& refusal);
    void leave(const Address& address);
    /// Counts a request that the server refused, and says whether to log it, under the same rate
    /// as the connections refused beyond the share. The rate outlives the address's connections:
    /// the last reportSlots addresses refused are remembered (one per slot of a fixed table, so a
    /// flood from many addresses costs no memory).
    Refusal noteRefusal(const Address& address);
    static constexpr std::size_t reportSlots = 1024;

    /// Adds bytes to what the address holds of the budget, unless that would pass the budget or
    /// the address's share of it. heldByCaller is what the caller holds already (part of the
    /// address's): when it is all the address holds, the share does not apply, so that one body
    /// or reply larger than a share can still be served alone.
    Taken take(Budget budget, const Address& address, std::uint64_t bytes, std::uint64_t heldByCaller);
    /// What a 503 says when take() refused (Taken::Yes: nullptr).
    static const char* refusal(Budget budget, Taken taken);
    void giveBack(Budget budget, const Address& address, std::uint64_t bytes);

private:
    /// When an address was last reported, and what it had refused since.
    struct Report
    {
        Address address{};
        std::chrono::steady_clock::time_point reported{};
        std::uint64_t unreported = 0;
    };
    struct Slot
    {
        Address address{};
        bool used = false;
        std::size_t connections = 0;
        std::array<std::uint64_t, 2> held{}; ///< by Budget
        Report report; ///< of the connections refused beyond the share
    };

    /// The address's slot, or the free slot where it would go; m_mutex held. A table without a
    /// free slot: its size.
    std::size_t find(const Address& address) const;
    void erase(std::size_t index);
    /// Counts one refusal against the report; m_mutex held.
    static Refusal countRefusal(Report& report, std::chrono::steady_clock::time_point now);
    std::size_t home(const Address& address) const;
    static std::size_t hash(const Address& address);

    const std::array<std::uint64_t, 2> m_budgets;
    const std::array<std::uint64_t, 2> m_shares;
    mutable std::mutex m_mutex; ///< guards every member below
    std::size_t m_perAddress = 1;
    /// Open addressing with linear probing; its size a power of two, at least twice the
    /// connections, so that a probe ends at a free slot.
    std::vector<Slot> m_slots;
    std::size_t m_used = 0;
    std::array<std::uint64_t, 2> m_held{}; ///< by every address
    /// Refused requests, by the address's home slot modulo reportSlots.
    std::vector<Report> m_reports;
};

} // namespace http
