/*
 * Checks how probe times are folded into a hop's statistics, how hop records are kept and looked
 * up, and how both end up as text. A record takes its probes one by one and keeps counts, times
 * and loss up to date after each. The table hands out positions that must outlive later appends,
 * and its lookups by hop or address give the first match. The address text and the copy format are
 * compared with exact strings, since users see and paste them.
 */
#include "tracer/engine/copyformat.h"
#include "tracer/engine/hoptable.h"
#include "tests/support/helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace kv {
namespace {

using kvtest::Addr;

TEST(HopRecord, AddProbeFoldsResults)
{
    struct Case {
        const char* name;
        std::vector<int> times;
        int sent, received, minT, maxT, avgT, loss;
    };
    // A time of -1 is a timeout: it counts as sent but stays out of minimum, maximum and average.
    // For 10, -1, 30 the average is 40 / 2 = 20 and the loss 1 of 3, cut to 33. A time of 0 is a
    // real reply, so 0, 5, -1 averages 5 / 2 = 2.
    const Case cases[] = {
        {"one timeout", {-1}, 1, 0, -1, -1, -1, 100},    {"mixed", {10, -1, 30}, 3, 2, 10, 30, 20, 33},
        {"average truncates", {1, 2}, 2, 2, 1, 2, 1, 0}, {"zero is a reply", {0, 5, -1}, 3, 2, 0, 5, 2, 33},
        {"late minimum", {7, 3, 9}, 3, 3, 3, 9, 6, 0},
    };
    for (const Case& c : cases) {
        HopRecord r(4, Addr("10.0.0.1"), 3);
        int probe = 0;
        for (int t : c.times)
            r.AddProbe(probe++, t);
        EXPECT_EQ(r.sent, c.sent) << c.name;
        EXPECT_EQ(r.received, c.received) << c.name;
        EXPECT_EQ(r.minTime, c.minT) << c.name;
        EXPECT_EQ(r.maxTime, c.maxT) << c.name;
        EXPECT_EQ(r.avgTime, c.avgT) << c.name;
        EXPECT_EQ(r.lossPercent, c.loss) << c.name;
    }
}

TEST(HopRecord, ProbeIndexOutsideSlotsChangesNothing)
{
    HopRecord r(1, 0, 3);
    // With 3 slots the valid indexes are 0 to 2; 3 and -1 lie just outside at either end, and 2
    // below is the last one accepted.
    r.AddProbe(3, 10);
    r.AddProbe(-1, 10);
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(r.minTime, -1);
    r.AddProbe(2, 10);
    EXPECT_EQ(r.sent, 1);
}

TEST(HopRecord, ResetKeepsIdentityAndName)
{
    HopRecord r(2, Addr("10.0.0.2"), 3);
    r.hostName = "gw.test";
    r.resolved = true;
    r.AddProbe(0, 10);
    r.AddProbe(1, -1);
    // Reset clears what the probes gave and takes a new slot count, but keeps hop, address and
    // resolved name, so no new name lookup is needed.
    r.Reset(5);
    EXPECT_EQ(r.probeSlots, 5);
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(r.timeSum, 0);
    EXPECT_EQ(r.lossPercent, 0);
    EXPECT_EQ(r.minTime, -1);
    EXPECT_EQ(r.maxTime, -1);
    EXPECT_EQ(r.avgTime, -1);
    EXPECT_EQ(r.hop, 2);
    EXPECT_EQ(r.address, Addr("10.0.0.2"));
    EXPECT_EQ(r.hostName, "gw.test");
    EXPECT_TRUE(r.resolved);
    r.AddProbe(4, 1); // the new slot count is honoured
    EXPECT_EQ(r.sent, 1);
}

TEST(HopTable, LookupsTakeTheFirstMatchAndPositionsStayValid)
{
    HopTable t;
    // The returned positions are used again after a thousand more appends, so the table must not
    // move its records when it grows.
    HopTable::Position first = t.Append(HopRecord(1, Addr("10.0.0.1"), 3));
    HopTable::Position dup = t.Append(HopRecord(2, Addr("10.0.0.9"), 3));
    HopTable::Position dup2 = t.Append(HopRecord(3, Addr("10.0.0.9"), 3));
    // Address 0 marks a hop that never answered. It can be looked up like any other address but
    // has no name to display.
    HopTable::Position silent = t.Append(HopRecord(4, 0, 3));
    for (int i = 0; i < 1000; ++i)
        t.Append(HopRecord(100 + i, Addr("10.1.0.0") + uint32_t(i << 24), 3));
    EXPECT_EQ(first->hop, 1) << "positions survive later appends";
    EXPECT_EQ(t.FindByHop(3), dup2);
    // The records appended in the loop have hops from 100 up, which leaves 99 unused.
    EXPECT_EQ(t.FindByHop(99), nullptr);
    EXPECT_EQ(t.FindByAddress(Addr("10.0.0.9")), dup);
    EXPECT_EQ(t.FindByAddress(0), silent);
    EXPECT_EQ(t.FindByAddress(Addr("10.9.9.9")), nullptr);

    EXPECT_EQ(t.SetHostName(Addr("10.0.0.9"), std::string("r.test")), dup);
    EXPECT_EQ(dup->hostName, "r.test");
    EXPECT_TRUE(dup->resolved);
    EXPECT_TRUE(dup2->hostName.empty()) << "only the first record with the address is named";
    EXPECT_FALSE(dup2->resolved);
    EXPECT_EQ(t.SetHostName(Addr("10.9.9.9"), std::string("x")), nullptr);

    // Failed lookup: resolved without a name.
    EXPECT_EQ(t.SetHostName(Addr("10.0.0.1"), std::nullopt), first);
    // A failed lookup still marks the record resolved, which tells it apart from one whose name
    // has not been asked for.
    EXPECT_TRUE(first->resolved);
    EXPECT_TRUE(first->hostName.empty());

    std::string text;
    // DisplayName gives the name of a resolved record if it has one, and otherwise the dotted
    // address. Without an address it returns false and leaves the caller's text alone.
    EXPECT_TRUE(t.DisplayName(dup, text));
    EXPECT_EQ(text, "r.test");
    EXPECT_TRUE(t.DisplayName(first, text));
    EXPECT_EQ(text, "10.0.0.1");
    dup2->hostName = "not yet resolved";
    EXPECT_TRUE(t.DisplayName(dup2, text));
    EXPECT_EQ(text, "10.0.0.9") << "a name counts only once resolved";
    text = "unchanged";
    EXPECT_FALSE(t.DisplayName(silent, text));
    EXPECT_EQ(text, "unchanged");

    // The positions taken above are not used after this, as their records are gone.
    t.Clear();
    EXPECT_TRUE(t.Empty());
    EXPECT_EQ(t.FindByHop(1), nullptr);
}

// The address column, the copy key %i, the report and Portlume's rows all show this
// text; it must be the C library's, byte for byte, whatever the octets.
TEST(DottedAddress, MatchesTheCLibraryText)
{
    std::vector<uint32_t> addresses = {0,
                                       0xFFFFFFFFu,
                                       Addr("127.0.0.1"),
                                       Addr("10.0.0.255"),
                                       Addr("1.20.100.9"),
                                       Addr("192.168.1.5"),
                                       Addr("0.0.0.1"),
                                       Addr("100.0.10.0")};
    // Each value follows from the last with wrapping 32-bit arithmetic, so every run tests the
    // same 2000 addresses and a failure can be repeated.
    for (uint32_t x = 0x9E3779B9u, i = 0; i < 2000; ++i, x = x * 1664525u + 1013904223u)
        addresses.push_back(x);
    for (uint32_t a : addresses) {
        in_addr in{};
        in.s_addr = a;
        char expected[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &in, expected, sizeof expected), nullptr);
        ASSERT_EQ(DottedAddress(a), expected);
        char put[16];
        ASSERT_EQ(std::string(put, PutDotted(put, a)), expected);
    }
}

TEST(CopyFormat, ExpandsKeysEscapesAndLeftovers)
{
    HopRecord named(3, Addr("192.0.2.7"), 3);
    named.hostName = "r3.test";
    named.AddProbe(0, 10);
    named.AddProbe(1, -1);
    named.AddProbe(2, 30);
    HopRecord silent(5, 0, 3);
    silent.AddProbe(0, -1);
    HopRecord ping(-1, Addr("192.0.2.9"), 3);

    struct Case {
        const HopRecord* record;
        const char* format;
        const char* expected;
        bool lossNotForwarded = false; // the hop's loss does not carry on
    };
    // Unknown keys such as %q stay as written, and so does a lone % or backslash at the end. An
    // unknown escape loses only its backslash, so \t gives the letter t. %v gives its text only
    // when the hop's loss is not forwarded, and otherwise nothing.
    const Case cases[] = {
        {&named, kDefaultCopyFormat, "3: r3.test[192.0.2.7] Time=20ms (10/30) Loss=33% (2/3)\n"},
        {&named, kDefaultCopyFormat, "3: r3.test[192.0.2.7] Time=20ms (10/30) Loss=33% (2/3)\n", true},
        {&named, "%l%% %v|", "33% rate-limited|", true},
        {&named, "%l%% %v|", "33% |"},
        {&silent, "%v%v", "rate-limitedrate-limited", true},
        {&silent, kDefaultCopyFormat, "5: [0.0.0.0] Time=-1ms (-1/-1) Loss=100% (0/1)\n"},
        {&ping, "%o", "-1"},
        {&named, "", ""},
        {&named, "%q %O", "%q %O"},
        {&named, "a%", "a%"},
        {&named, "a\\", "a\\"},
        {&named, "\\t\\\\x", "t\\x"},
        {&named, "%%%s%%", "%3%"},
        {&named, "%h&%i", "r3.test&192.0.2.7"},
        {&named, "\\n\\n", "\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandCopyFormat(c.format, *c.record, false, c.lossNotForwarded), c.expected)
            << "format " << c.format << (c.lossNotForwarded ? ", loss not forwarded" : "");
    // The default format ends in the two characters backslash and n, not in a line break; the
    // expansion turns them into one.
    EXPECT_EQ(std::string(kDefaultCopyFormat).substr(std::string(kDefaultCopyFormat).size() - 2), "\\n");
}

} // namespace
} // namespace kv
