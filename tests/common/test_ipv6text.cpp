// The compressed text of IPv6 addresses, and host addresses of either family as keys.
#include "common/hostaddress.h"
#include "common/ipv6text.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

namespace {

kv::HostAddress Six(const char* text)
{
    uint8_t b[16] = {};
    EXPECT_TRUE(kv::ParseIpv6Text(text, b)) << text;
    return kv::HostAddress::V6(b);
}

TEST(Ipv6Text, CompressedForm)
{
    const struct {
        const char* written;
        const char* compressed;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0042:0000:8a2e:0370:7334", "2001:db8:0:42:0:8a2e:370:7334"}, // single zeros stay
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // equal runs: the first
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
        {"1:0:0:0:0:0:0:0", "1::"},
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},         // v4-mapped
        {"::ffff:0:c000:201", "::ffff:0:c000:201"},       // not mapped: no dotted part
        {"::c000:201", "::c000:201"},                     // nor an IPv4-compatible one
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        uint8_t b[16];
        ASSERT_TRUE(kv::ParseIpv6Text(c.written, b));
        EXPECT_EQ(kv::Ipv6Text(b), c.compressed);
        // The text reads back as the same address.
        uint8_t again[16];
        ASSERT_TRUE(kv::ParseIpv6Text(kv::Ipv6Text(b), again));
        EXPECT_EQ(std::memcmp(b, again, 16), 0);
    }
    uint8_t b[16];
    for (const char* bad : {"", "1:2:3", "::g", "[::1]", "1.2.3.4", "1::2::3", "fe80::1%lo", " ::1"})
        EXPECT_FALSE(kv::ParseIpv6Text(bad, b)) << bad;
}

TEST(HostAddress, FamiliesStayApart)
{
    const kv::HostAddress v4(inet_addr("10.0.0.1"));
    const kv::HostAddress v6 = Six("a00:1::"); // the same first four bytes
    EXPECT_NE(v4, v6);
    EXPECT_EQ(kv::AddressText(v4), "10.0.0.1");
    EXPECT_EQ(kv::AddressText(v6), "a00:1::");
    EXPECT_EQ(v4.V4(), inet_addr("10.0.0.1"));
    EXPECT_EQ(v6.V4(), 0u);
    EXPECT_TRUE(kv::HostAddress().IsZero());
    EXPECT_TRUE(Six("::").IsZero());
    EXPECT_FALSE(Six("::1").IsZero());
    EXPECT_EQ(kv::AddressText(kv::HostAddress()), "0.0.0.0");
    EXPECT_EQ(kv::AddressText(Six("::")), "::");
    // Old code compares with IPv4 numbers directly.
    EXPECT_TRUE(v4 == inet_addr("10.0.0.1"));
    EXPECT_TRUE(kv::HostAddress() == 0u);
    EXPECT_FALSE(Six("::") == 0u);

    sockaddr_in6 sa{};
    EXPECT_EQ(kv::ToSocketAddress(v6, sa), socklen_t(sizeof(sockaddr_in6)));
    EXPECT_EQ(sa.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(sa.sin6_addr.s6_addr, v6.bytes, 16), 0);
    EXPECT_EQ(kv::ToSocketAddress(v4, sa), socklen_t(sizeof(sockaddr_in)));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sa).sin_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr, inet_addr("10.0.0.1"));
}

} // namespace
