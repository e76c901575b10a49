/*
 * Tracks, for each peer IP address, how many connections it holds and how many bytes it holds of
 * two server-wide budgets, in a fixed open-addressing table guarded by one mutex. open() must run
 * first to size the table. enter() creates the slot for a new address, and take() and giveBack()
 * move bytes in and out of both the slot and the server total. leave() or giveBack() erases the
 * slot once it holds no connections and no bytes.
 */
#include "AddressShares.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace http {

namespace {

std::size_t budgetIndex(AddressShares::Budget budget)
{
    // LargeBody maps to 0 and Reply to 1, the order in which the constructor fills m_budgets and
    // m_shares and by which Slot::held is indexed.
    return budget == AddressShares::Budget::LargeBody ? 0 : 1;
}

bool ipv4Mapped(const AddressShares::Address& address)
{
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // True when the first 12 bytes are ten zeros then 0xff 0xff, the form fromSocketAddress gives
    // every IPv4 peer.
    return std::memcmp(address.data(), prefix, sizeof(prefix)) == 0;
}

std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

} // namespace

AddressShares::Address AddressShares::peerAddress(socket_t socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return fromSocketAddress(address);
}

AddressShares::Address AddressShares::fromSocketAddress(const sockaddr_storage& address)
{
    // Starts zeroed, so a family other than AF_INET or AF_INET6 yields all zeros.
    Address key{};
    if (address.ss_family == AF_INET) {
        key[10] = 0xff;
        key[11] = 0xff;
        std::memcpy(key.data() + 12, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
    } else if (address.ss_family == AF_INET6) {
        std::memcpy(key.data(), &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, key.size());
    }
    return key;
}

std::string AddressShares::text(const Address& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (ipv4Mapped(address)) {
        ::inet_ntop(AF_INET, address.data() + 12, text, sizeof(text));
    } else {
        ::inet_ntop(AF_INET6, address.data(), text, sizeof(text));
    }
    return text;
}

AddressShares::AddressShares(const Limits& limits)
    : m_budgets{limits.largeBodyBudget, limits.replyBudget}
    , m_shares{limits.largeBodyShare, limits.replyShare}
{
}

void AddressShares::open(std::size_t maxConnections, std::size_t perAddress)
{
    std::size_t size = 2;
    // Yields the smallest power of two, at least 2, that is at least twice the connections: for
    // maxConnections 5 the loop goes 2, 4, 8, 16 and stops at 16.
    while (size < 2 * std::max<std::size_t>(maxConnections, 1)) {
        size *= 2;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_perAddress = std::max<std::size_t>(perAddress, 1);
    m_slots.assign(size, Slot{});
    m_used = 0;
}

std::size_t AddressShares::hash(const Address& address)
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, address.data(), sizeof(high));
    std::memcpy(&low, address.data() + sizeof(high), sizeof(low));
    // Both halves feed the result, so addresses that differ only in their last 8 bytes, as
    // IPv4-mapped ones do, still spread.
    return static_cast<std::size_t>(mix(high ^ mix(low)));
}

std::size_t AddressShares::home(const Address& address) const
{
    return hash(address) & (m_slots.size() - 1);
}

std::size_t AddressShares::find(const Address& address) const
{
    if (m_slots.empty()) {
        // An unopened table returns 0, which equals its size, so callers see no slot.
        return 0;
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t slot = home(address);
    for (std::size_t probes = 0; probes < m_slots.size(); ++probes, slot = (slot + 1) & mask) {
        // Stops at the first free slot: because erase() keeps runs unbroken, the address cannot
        // lie beyond it.
        if (!m_slots[slot].used || m_slots[slot].address == address) {
            return slot;
        }
    }
    return m_slots.size();
}

void AddressShares::erase(std::size_t index)
{
    // Backward-shift deletion: every slot after it in the run that would no longer be found
    // from its home moves into the gap.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t gap = index;
    for (std::size_t next = (gap + 1) & mask; m_slots[next].used; next = (next + 1) & mask) {
        const std::size_t wanted = home(m_slots[next].address);
        // Whether wanted lies cyclically in (gap, next]: then the slot stays where it is.
        const bool stays = gap <= next ? (gap < wanted && wanted <= next) : (gap < wanted || wanted <= next);
        if (!stays) {
            m_slots[gap] = m_slots[next];
            gap = next;
        }
    }
    m_slots[gap] = Slot{};
    --m_used;
}

bool AddressShares::enter(const Address& address, Refusal& refusal)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t index = find(address);
    // A new address is refused when it would fill more than half the table: with 16 slots and 8
    // used, 2 * 9 = 18 > 16.
    if (index == m_slots.size() || (!m_slots[index].used && 2 * (m_used + 1) > m_slots.size())) {
        // Cannot happen while the server holds at most the connections the table was sized for;
        // not reported, so that it could never flood the log either.
        refusal = {};
        return false;
    }
    Slot& slot = m_slots[index];
    if (!slot.used) {
        slot.address = address;
        slot.used = true;
        ++m_used;
    }
    if (slot.connections < m_perAddress) {
        ++slot.connections;
        return true;
    }
    // Reached only by an address that already holds m_perAddress connections, which is at least 1,
    // so its slot is never left empty.
    refusal = countRefusal(slot.report, now);
    return false;
}

AddressShares::Refusal AddressShares::countRefusal(Report& report, std::chrono::steady_clock::time_point now)
{
    Refusal refusal;
    ++report.unreported;
    refusal.report =
        report.reported == std::chrono::steady_clock::time_point{} || now - report.reported >= reportInterval;
    refusal.refused = report.unreported;
    if (refusal.report) {
        report.reported = now;
        report.unreported = 0;
    }
    return refusal;
}

AddressShares::Refusal AddressShares::noteRefusal(const Address& address)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reports.empty()) {
        m_reports.resize(reportSlots);
    }
    Report& report = m_reports[hash(address) % reportSlots];
    // Another address landing on the same entry takes it over and starts its count afresh, so a
    // displaced address is reported again on its next refusal.
    if (report.address != address) {
        report = Report{address, {}, 0};
    }
    return countRefusal(report, now);
}

void AddressShares::leave(const Address& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t index = find(address);
    if (index == m_slots.size() || !m_slots[index].used) {
        return;
    }
    Slot& slot = m_slots[index];
    slot.connections -= std::min<std::size_t>(slot.connections, 1);
    // A slot still holding bytes stays until giveBack() returns them, so those bytes still count
    // against the address's share.
    if (slot.connections == 0 && slot.held[0] == 0 && slot.held[1] == 0) {
        erase(index);
    }
}

const char* AddressShares::refusal(Budget budget, Taken taken)
{
    const bool body = budget == Budget::LargeBody;
    switch (taken) {
    case Taken::Yes:
        return nullptr;
    case Taken::BudgetFull:
        return body ? "Too many large bodies at once; try again later"
                    : "Too many large replies at once; try again later";
    case Taken::AddressShareFull:
        return body ? "Too many large bodies from this address at once; try again later"
                    : "Too many large replies to this address at once; try again later";
    }
    return nullptr;
}

AddressShares::Taken AddressShares::take(Budget budget, const Address& address, std::uint64_t bytes,
                                         std::uint64_t heldByCaller)
{
    const std::size_t which = budgetIndex(budget);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t index = find(address);
    // Bytes are taken only for a connection that entered, so its address has a slot.
    if (index == m_slots.size() || !m_slots[index].used) {
        return Taken::AddressShareFull;
    }
    Slot& slot = m_slots[index];
    // The bytes the address holds apart from the caller's, clamped at zero if the caller claims
    // more than the slot holds.
    const std::uint64_t others = slot.held[which] - std::min(slot.held[which], heldByCaller);
    const std::uint64_t share = m_shares[which];
    // Written as held > share - bytes so that nothing overflows. With share 100 and held 60, of
    // which the caller holds 20, taking 50 is refused because 60 > 50. When others is 0 the share
    // is skipped.
    if (others > 0 && (bytes > share || slot.held[which] > share - bytes)) {
        return Taken::AddressShareFull;
    }
    const std::uint64_t budgetBytes = m_budgets[which];
    if (bytes > budgetBytes || m_held[which] > budgetBytes - bytes) {
        return Taken::BudgetFull;
    }
    slot.held[which] += bytes;
    m_held[which] += bytes;
    return Taken::Yes;
}

void AddressShares::giveBack(Budget budget, const Address& address, std::uint64_t bytes)
{
    if (bytes == 0) {
        return;
    }
    const std::size_t which = budgetIndex(budget);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held[which] -= std::min(m_held[which], bytes);
    const std::size_t index = find(address);
    if (index == m_slots.size() || !m_slots[index].used) {
        return;
    }
    Slot& slot = m_slots[index];
    slot.held[which] -= std::min(slot.held[which], bytes);
    // This is the same erase condition as in leave(), so whichever of the two runs last frees the
    // slot.
    if (slot.connections == 0 && slot.held[0] == 0 && slot.held[1] == 0) {
        erase(index);
    }
}

} // namespace http
