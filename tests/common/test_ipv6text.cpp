// The compressed text of IPv6 addresses: a table of the forms that matter, and the
// C library's own text for many addresses with runs of zero groups.
#include "common/ipv6text.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

#include <random>

using namespace kv;

TEST(Ipv6Text, CompressedFormsOfTheAddressesShown)
{
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"}, // lower case, no leading zeros
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},           // one zero group stays
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},              // equal runs: the first
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                          // the longest run
        {"fe80::1:2", "fe80::1:2"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"}, // v4-mapped in dotted form
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"::ffff:1:0:0", "::ffff:1:0:0"}, // not v4-mapped
        {"::192.0.2.1", "::c000:201"},    // the deprecated compatible form is plain hexadecimal
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        Ipv6Bytes a{};
        ASSERT_TRUE(ParseIpv6(c.in, a)) << c.in;
        EXPECT_EQ(Ipv6Text(a), c.text) << c.in;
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
