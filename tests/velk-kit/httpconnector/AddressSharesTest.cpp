#include "AddressShares.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

using http::AddressShares;

namespace {

AddressShares::Address ipv4(std::uint32_t value)
{
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(value);
    return AddressShares::fromSocketAddress(storage);
}

AddressShares::Address ipv6(const char* text)
{
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address->sin6_addr), 1);
    return AddressShares::fromSocketAddress(storage);
}

} // namespace

TEST(AddressShares, AnIpv4MappedAddressIsItsIpv4One)
{
    EXPECT_EQ(ipv6("::ffff:127.0.0.2"), ipv4(0x7f000002));
    EXPECT_EQ(AddressShares::text(ipv6("::ffff:127.0.0.2")), "127.0.0.2");
    EXPECT_EQ(AddressShares::text(ipv6("::1")), "::1");
    EXPECT_NE(ipv6("::1"), ipv4(1));
}

TEST(AddressShares, KeepsEachAddressCountApartAcrossManyAddresses)
{
    // Enough addresses to fill half of the table, so that runs of slots collide and erasing
    // moves slots: every address must still be found with its own count.
    constexpr std::uint32_t count = 1024;
    AddressShares shares({0, 0, 0, 0});
    shares.open(count, 1);
    AddressShares::Refusal refusal;
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(shares.enter(ipv4(0x0a000000 + i), refusal)) << i;
    }
    // The table is full: a new address is refused rather than let in beyond the cap.
    EXPECT_FALSE(shares.enter(ipv4(0x0b000000), refusal));
    for (std::uint32_t i = 0; i < count; i += 2) {
        shares.leave(ipv4(0x0a000000 + i));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(shares.enter(ipv4(0x0a000000 + i), refusal), i % 2 == 0) << i;
    }
}

TEST(AddressShares, ReportsTheFirstRefusalThenCountsTheRest)
{
    AddressShares shares({0, 0, 0, 0});
    shares.open(8, 1);
    const AddressShares::Address address = ipv4(0x7f000002);
    AddressShares::Refusal refusal;
    ASSERT_TRUE(shares.enter(address, refusal));
    EXPECT_FALSE(shares.enter(address, refusal));
    EXPECT_TRUE(refusal.report);
    EXPECT_EQ(refusal.refused, 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(shares.enter(address, refusal));
        EXPECT_FALSE(refusal.report);
    }
    EXPECT_EQ(refusal.refused, 3u);
}

TEST(AddressShares, AnAddressTakesItsShareOrOneLargerReservationAlone)
{
    using Taken = AddressShares::Taken;
    const auto body = AddressShares::Budget::LargeBody;
    AddressShares shares({100, 50, 100, 50});
    shares.open(8, 4);
    const AddressShares::Address first = ipv4(0x7f000002);
    const AddressShares::Address second = ipv4(0x7f000003);
    AddressShares::Refusal refusal;
    ASSERT_TRUE(shares.enter(first, refusal));
    ASSERT_TRUE(shares.enter(second, refusal));

    // Alone, a reservation may pass the share and grow, up to the budget.
    EXPECT_EQ(shares.take(body, first, 60, 0), Taken::Yes);
    EXPECT_EQ(shares.take(body, first, 10, 60), Taken::Yes);
    // Beside it, nothing more for that address; another address gets the rest of the budget.
    EXPECT_EQ(shares.take(body, first, 1, 0), Taken::AddressShareFull);
    EXPECT_EQ(shares.take(body, second, 31, 0), Taken::BudgetFull);
    EXPECT_EQ(shares.take(body, second, 30, 0), Taken::Yes);
    // The reply budget is apart.
    EXPECT_EQ(shares.take(AddressShares::Budget::Reply, first, 50, 0), Taken::Yes);

    shares.giveBack(body, first, 70);
    EXPECT_EQ(shares.take(body, first, 50, 0), Taken::Yes);
    EXPECT_EQ(shares.take(body, first, 1, 0), Taken::AddressShareFull);
    EXPECT_EQ(shares.take(body, second, 20, 30), Taken::Yes);
}
