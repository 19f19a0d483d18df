// The compressed text of IPv6 addresses: a table of the forms that matter, and the
// C library's own text for many addresses with runs of zero groups; the literals a
// user types; and host addresses of either family as keys.
#include "common/hostaddress.h"
#include "common/ipv6text.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>

using namespace kv;

namespace {

HostAddress Six(const char* text)
{
    Ipv6Bytes b{};
    EXPECT_TRUE(ParseIpv6(text, b)) << text;
    return HostAddress::V6(b);
}

TEST(Ipv6Text, CompressedFormsOfTheAddressesShown)
{
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"}, // lower case, no leading zeros
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0042:0000:8a2e:0370:7334", "2001:db8:0:42:0:8a2e:370:7334"}, // single zeros stay
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                             // one zero group stays
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},                                // equal runs: the first
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                                            // the longest run
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"fe80::1:2", "fe80::1:2"},
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"}, // v4-mapped in dotted form
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"::ffff:1:0:0", "::ffff:1:0:0"},           // not v4-mapped
        {"::ffff:0:c000:201", "::ffff:0:c000:201"}, // nor this: no dotted part
        {"::192.0.2.1", "::c000:201"},              // the deprecated compatible form is plain hexadecimal
        {"::c000:201", "::c000:201"},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Ipv6Bytes a{};
        ASSERT_TRUE(ParseIpv6(c.in, a));
        EXPECT_EQ(Ipv6Text(a), c.text);
        // The text reads back as the same address.
        Ipv6Bytes again{};
        ASSERT_TRUE(ParseIpv6(Ipv6Text(a), again));
        EXPECT_EQ(a, again);
    }
}

TEST(Ipv6Text, MatchesTheCLibrarysTextWhereBothFollowTheSameRules)
{
    std::mt19937 random(20261222);
    for (int n = 0; n < 20000; ++n) {
        Ipv6Bytes a{};
        for (size_t g = 0; g < 8; ++g) {
            // Zero groups half the time, so runs of every length occur.
            const uint32_t v = random() % 2 ? 0 : random() % (random() % 2 ? 16 : 65536);
            a[2 * g] = uint8_t(v >> 8);
            a[2 * g + 1] = uint8_t(v);
        }
        // The C library writes ::a.b.c.d for the deprecated compatible addresses.
        bool leadingZeros = true;
        for (size_t i = 0; i < 10; ++i)
            leadingZeros = leadingZeros && a[i] == 0;
        if (leadingZeros)
            continue;
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a.data(), text, sizeof text), nullptr);
        ASSERT_EQ(Ipv6Text(a), text);
    }
}

// Plain parsing takes inet_pton's forms only; a typed literal may also stand between
// brackets. Neither takes a zone, spaces or an IPv4 address.
TEST(Ipv6Text, ParsedAndTypedLiterals)
{
    const struct {
        const char* text;
        bool plain;
        bool typed;
    } cases[] = {
        {"::1", true, true},          {"2001:db8::1", true, true},
        {"[::1]", false, true},       {"[2001:db8::1]", false, true},
        {"[]", false, false},         {"[::1", false, false},
        {"::1]", false, false},       {"[[::1]]", false, false},
        {"", false, false},           {"1:2:3", false, false},
        {"::g", false, false},        {"1.2.3.4", false, false},
        {"[1.2.3.4]", false, false},  {"1::2::3", false, false},
        {"fe80::1%lo", false, false}, {"[fe80::1%lo]", false, false},
        {" ::1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Ipv6Bytes a{};
        EXPECT_EQ(ParseIpv6(c.text, a), c.plain);
        Ipv6Bytes b{};
        EXPECT_EQ(ParseIpv6Literal(c.text, b), c.typed);
        if (c.plain) {
            EXPECT_EQ(a, b);
        }
    }
    Ipv6Bytes a{};
    ASSERT_TRUE(ParseIpv6Literal("[2001:db8::1]", a));
    EXPECT_EQ(Ipv6Text(a), "2001:db8::1");
}

TEST(HostAddress, FamiliesStayApart)
{
    const HostAddress v4(inet_addr("10.0.0.1"));
    const HostAddress v6 = Six("a00:1::"); // the same first four bytes
    EXPECT_NE(v4, v6);
    EXPECT_EQ(AddressText(v4), "10.0.0.1");
    EXPECT_EQ(AddressText(v6), "a00:1::");
    EXPECT_EQ(v4.V4(), inet_addr("10.0.0.1"));
    EXPECT_EQ(v6.V4(), 0u);
    EXPECT_TRUE(HostAddress().IsZero());
    EXPECT_TRUE(Six("::").IsZero());
    EXPECT_FALSE(Six("::1").IsZero());
    EXPECT_EQ(AddressText(HostAddress()), "0.0.0.0");
    EXPECT_EQ(AddressText(Six("::")), "::");
    // Old code compares with IPv4 numbers directly.
    EXPECT_TRUE(v4 == inet_addr("10.0.0.1"));
    EXPECT_TRUE(HostAddress() == 0u);
    EXPECT_FALSE(Six("::") == 0u);

    sockaddr_in6 sa{};
    EXPECT_EQ(ToSocketAddress(v6, sa), socklen_t(sizeof(sockaddr_in6)));
    EXPECT_EQ(sa.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(sa.sin6_addr.s6_addr, v6.bytes.data(), 16), 0);
    EXPECT_EQ(ToSocketAddress(v4, sa), socklen_t(sizeof(sockaddr_in)));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sa).sin_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr, inet_addr("10.0.0.1"));
}

} // namespace
