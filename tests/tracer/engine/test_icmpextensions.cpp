// What routers write in their error reports beyond the quoted probe: the reply's own
// TTL, the quoted probe's TTL and TOS, and the extension structure behind the quote
// with its MPLS label stack and interface objects, for both families; crafted
// datagrams, well-formed and broken in each way a router (or a forger) may break them.
#include "tests/support/helpers.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Addr;

// Network byte order, high byte first, whatever the order of the host.
void Put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v)
{
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}

// One extension object: its header (length, class, c-type) and payload.
Bytes Object(uint8_t cls, uint8_t ctype, const Bytes& payload, int lengthFix = 0)
{
    Bytes o;
    // lengthFix bends only the length field, never the payload. With 6 payload bytes and 8 the
    // field says 18 while 10 bytes follow; with no payload and -2 the unsigned sum wraps back to
    // 2, less than the header itself.
    Put16(o, uint16_t(4 + payload.size() + size_t(lengthFix)));
    o.push_back(cls);
    o.push_back(ctype);
    o.insert(o.end(), payload.begin(), payload.end());
    return o;
}

// Class 1, type 1 is the incoming label stack, 4 bytes for each entry; two entries make an object
// of 4 + 8 = 12 bytes.
Bytes Mpls(std::initializer_list<uint32_t> entries)
{
    Bytes p;
    for (uint32_t e : entries)
        Put32(p, e);
    return Object(1, 1, p);
}
// The label takes the top 20 bits, then 3 bits of traffic class, the bottom-of-stack bit and 8
// bits of TTL. Entry(24, 0, true, 1) is 0x00018101, the bytes 0, 1, 0x81, 1 that some cases below
// write by hand.
uint32_t Entry(uint32_t label, uint32_t tc, bool s, uint32_t ttl)
{
    return label << 12 | tc << 9 | uint32_t(s) << 8 | ttl;
}

// An interface object: role, then ifIndex, an address (AFI 1 or 2), a name and an MTU
// where given.
Bytes Interface(uint8_t role, int64_t ifIndex, const Bytes& address, const std::string& name, uint32_t mtu)
{
    // The role sits in the top two bits and the low bits say which fields are present. Nothing
    // else marks where a field begins, so the fields must be written in this fixed order: index,
    // address, name, MTU.
    uint8_t ctype = uint8_t(role << 6);
    Bytes p;
    // A negative ifIndex leaves the field out; the 64-bit parameter keeps the whole unsigned
    // 32-bit range usable.
    if (ifIndex >= 0)
        ctype |= 0x08, Put32(p, uint32_t(ifIndex));
    if (!address.empty()) {
        ctype |= 0x04;
        // The address family comes first, 1 for IPv4 and 2 for IPv6, then two reserved bytes, then
        // the address.
        Put16(p, address.size() == 4 ? 1 : 2);
        Put16(p, 0);
        p.insert(p.end(), address.begin(), address.end());
    }
    if (!name.empty()) {
        ctype |= 0x02;
        // The length byte counts itself and the padding, and the whole is rounded up to a multiple
        // of 4. For eth1 that is (1 + 4 + 3) / 4 * 4 = 8, with 3 zero bytes after the name.
        const size_t size = (1 + name.size() + 3) / 4 * 4;
        p.push_back(uint8_t(size));
        p.insert(p.end(), name.begin(), name.end());
        p.resize(p.size() + size - 1 - name.size(), 0);
    }
    if (mtu)
        ctype |= 0x01, Put32(p, mtu);
    return Object(2, ctype, p);
}

Bytes V4(const char* dotted)
{
    const uint32_t a = Addr(dotted);
    Bytes b(4);
    // Addr already holds the address in network order, so a plain copy puts its octets in the
    // order they are written.
    std::memcpy(b.data(), &a, 4);
    return b;
}
Bytes V6(const char* text)
{
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

// The structure: version 2, the checksum over all of it (or as given), the objects.
enum class Sum { Right, Zero, Wrong };
Bytes Structure(const std::vector<Bytes>& objects, Sum sum = Sum::Right, uint8_t version = 2)
{
    // The version fills the upper half of the first byte. The checksum bytes start at zero, as the
    // sum must be taken with the field empty.
    Bytes e{uint8_t(version << 4), 0, 0, 0};
    for (const Bytes& o : objects)
        e.insert(e.end(), o.begin(), o.end());
    // A checksum field left at zero means that the sender computed none, which is not the same as
    // a wrong one.
    if (sum != Sum::Zero) {
        const uint16_t c = kv::Checksum(e.data(), e.size());
        // Copied as it stands in memory and not through Put16, so the bytes keep the order in
        // which Checksum returned them.
        std::memcpy(e.data() + 2, &c, 2);
        if (sum == Sum::Wrong)
            e[2] ^= 0x55;
    }
    return e;
}

// A report from 10.9.0.1 (IPv4) or 2001:db8:9::1 (IPv6) that arrived with replyTtl,
// quoting our echo request (identifier 0x2345, sequence 7) to 10.9.9.9 or
// 2001:db8:9::9 as the router got it (TTL 1, tos), padded to 128 bytes, then the
// structure; lengthWords: the length field (-1: the right one, 128 bytes).
struct Report {
    bool v6 = false;
    uint8_t type = 0, code = 0; // type 0: time exceeded (11, or 3 for ICMPv6)
    uint8_t replyTtl = 62;
    uint8_t quotedTos = 0;
    int lengthWords = -1;
    Bytes structure{};
    size_t cut = 0; // bytes taken off the end
};

// Builds the datagram from the inside out: the quoted probe, the ICMP message around it with the
// structure behind, then the outer IP header, whose length depends on all of it. The outer ICMP
// checksum stays zero, and the tests still expect the datagram to parse.
Bytes Build(const Report& r)
{
    Bytes quote;
    if (r.v6) {
        // The traffic class straddles the first two bytes: 0xb8 gives 0x6b and 0x80. The rest is a
        // payload of 16 bytes, next header 58 for ICMPv6 and hop limit 1.
        quote = {uint8_t(0x60 | r.quotedTos >> 4), uint8_t(r.quotedTos << 4), 0, 0, 0, 16, 58, 1};
        const Bytes src = V6("2001:db8::2"), dst = V6("2001:db8:9::9");
        quote.insert(quote.end(), src.begin(), src.end());
        quote.insert(quote.end(), dst.begin(), dst.end());
        // The identifier and sequence are stored low byte first, so 0x45, 0x23 is read back as
        // 0x2345 and 7, 0 as 7.
        quote.insert(quote.end(), {128, 0, 0, 0, 0x45, 0x23, 7, 0, 1, 2, 3, 4, 0x45, 0x45, 0x45, 0x45});
    } else {
        // Byte 1 is the TOS, bytes 2 and 3 the total length of 48, byte 8 the TTL of 1 and byte 9
        // the protocol, ICMP.
        quote = {0x45, r.quotedTos, 0, 48, 0, 0, 0, 0, 1, 1, 0, 0};
        const Bytes src = V4("10.0.0.2"), dst = V4("10.9.9.9");
        quote.insert(quote.end(), src.begin(), src.end());
        quote.insert(quote.end(), dst.begin(), dst.end());
        quote.insert(quote.end(), {8, 0, 0, 0, 0x45, 0x23, 7, 0, 1, 2, 3, 4});
        quote.resize(48, 0x45);
    }
    // Only a report with a structure is padded: the structure has to begin at a known place, 128
    // bytes into the quote. A plain report ends with the quote itself.
    if (!r.structure.empty())
        quote.resize(128, 0);
    const uint8_t type = r.type ? r.type : r.v6 ? 3 : 11;
    Bytes m{type, r.code, 0, 0, 0, 0, 0, 0};
    const int words = r.lengthWords >= 0 ? r.lengthWords : r.structure.empty() ? 0 : 128 / (r.v6 ? 8 : 4);
    // ICMPv6 keeps the length in byte 4 and counts 8-byte words, ICMPv4 in byte 5 with 4-byte
    // words, so 128 bytes are 16 or 32.
    m[r.v6 ? 4 : 5] = uint8_t(words);
    m.insert(m.end(), quote.begin(), quote.end());
    m.insert(m.end(), r.structure.begin(), r.structure.end());
    m.resize(m.size() - r.cut);
    Bytes d;
    if (r.v6) {
        // The IPv6 length field leaves out the 40-byte header, while the IPv4 total below includes
        // its 20 bytes.
        d = {0x60, 0, 0, 0, uint8_t(m.size() >> 8), uint8_t(m.size()), 58, r.replyTtl};
        const Bytes src = V6("2001:db8:9::1"), dst = V6("2001:db8::2");
        d.insert(d.end(), src.begin(), src.end());
        d.insert(d.end(), dst.begin(), dst.end());
    } else {
        const size_t total = 20 + m.size();
        d = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, r.replyTtl, 1, 0, 0};
        const Bytes src = V4("10.9.0.1"), dst = V4("10.0.0.2");
        d.insert(d.end(), src.begin(), src.end());
        d.insert(d.end(), dst.begin(), dst.end());
    }
    d.insert(d.end(), m.begin(), m.end());
    return d;
}

std::string Interfaces(const kv::IcmpExtensions& e)
{
    std::string s;
    for (size_t i = 0; i < e.interfaceCount; ++i)
        s += (i ? " | " : "") + kv::InterfaceText(e.interfaces[i]);
    return s;
}

TEST(IcmpExtensions, ReportsOfBothFamiliesGiveWhatTheRouterWrote)
{
    const Bytes twoLabels = Mpls({Entry(16001, 5, false, 1), Entry(24, 0, true, 1)});
    const Bytes eth1 = Interface(0, 3, V4("10.9.0.1"), "eth1", 1500);
    struct Case {
        const char* what;
        Report report;
        // Says whether the structure itself was accepted. It stays true when the header is good
        // but an object behind it is broken, and then the texts show only what was read before
        // that object.
        bool present;
        std::string mpls, interfaces;
    };
    // A length of 20 words is 80 bytes, below the 128 that a quote followed by a structure must
    // fill. 60 words are 240 bytes, more than the 144 of quote and structure that follow the ICMP
    // header here. A length of 0 makes the parser look at 128 bytes by itself, and there only a
    // matching checksum shows that a structure was found.
    const Case cases[] = {
        {"IPv4: a label stack",
         {.structure = Structure({twoLabels})},
         true,
         "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1",
         ""},
        {"IPv4: the incoming interface with its index, address, name and MTU",
         {.structure = Structure({eth1})},
         true,
         "",
         "incoming: eth1 (ifIndex 3) 10.9.0.1 MTU 1500"},
        {"IPv4 unreachable: labels and two interfaces, no checksum (zero)",
         {.type = 3, .code = 1, .structure = Structure({twoLabels, eth1, Interface(2, -1, {}, "", 9000)}, Sum::Zero)},
         true,
         "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1",
         "incoming: eth1 (ifIndex 3) 10.9.0.1 MTU 1500 | outgoing: MTU 9000"},
        {"IPv6: labels and an interface with an IPv6 address and a long name",
         {.v6 = true,
          .type = 3,
          .structure = Structure({twoLabels, Interface(0, 70000, V6("2001:db8:9::1"), "ge-0/0/1.100", 1280)})},
         true,
         "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1",
         "incoming: ge-0/0/1.100 (ifIndex 70000) 2001:db8:9::1 MTU 1280"},
        {"IPv6 unreachable: the sub-IP interface by its index only",
         {.v6 = true, .type = 1, .code = 3, .structure = Structure({Interface(1, 12, {}, "", 0)})},
         true,
         "",
         "sub-IP: (ifIndex 12)"},
        {"an older router without the length field: the structure at 128 bytes",
         {.lengthWords = 0, .structure = Structure({twoLabels})},
         true,
         "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1",
         ""},
        {"the same for IPv6",
         {.v6 = true, .lengthWords = 0, .structure = Structure({twoLabels})},
         true,
         "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1",
         ""},
        {"without the length field an unchecked structure is not trusted",
         {.lengthWords = 0, .structure = Structure({twoLabels}, Sum::Zero)},
         false,
         "",
         ""},
        {"a wrong checksum", {.structure = Structure({twoLabels}, Sum::Wrong)}, false, "", ""},
        {"a wrong checksum, IPv6", {.v6 = true, .structure = Structure({twoLabels}, Sum::Wrong)}, false, "", ""},
        {"version 1", {.structure = Structure({twoLabels}, Sum::Right, 1)}, false, "", ""},
        {"a length field shorter than 128 bytes",
         {.lengthWords = 20, .structure = Structure({twoLabels})},
         false,
         "",
         ""},
        {"a length field past the end", {.lengthWords = 60, .structure = Structure({twoLabels})}, false, "", ""},
        {"a structure cut to less than its header", {.structure = Structure({}), .cut = 2}, false, "", ""},
        {"an object cut short: the one before it stays",
         {.structure = Structure({eth1, Object(1, 1, {0, 1, 0x81, 1, 0, 2}, 8)})},
         true,
         "",
         "incoming: eth1 (ifIndex 3) 10.9.0.1 MTU 1500"},
        {"a label stack of a length not a multiple of 4 ends the walk",
         {.structure = Structure({Object(1, 1, {0, 1, 0x81, 1, 0, 2}), twoLabels})},
         true,
         "",
         ""},
        {"an object length below its header ends the walk",
         {.structure = Structure({Object(1, 1, {}, -2), eth1})},
         true,
         "",
         ""},
        {"a name reaching past its object drops the object",
         {.structure = Structure({Object(2, 0x02, {16, 'e', 't', 'h', '0', 0, 0, 0}), twoLabels})},
         true,
         "",
         ""},
        {"an address of an unknown family drops the object",
         {.structure = Structure({Object(2, 0x04, {0, 3, 0, 0, 1, 2, 3, 4})})},
         true,
         "",
         ""},
        {"an interface object without room for its ifIndex",
         {.structure = Structure({Object(2, 0x08, {0, 0})})},
         true,
         "",
         ""},
        {"objects of other classes are passed over",
         {.structure = Structure({Object(3, 1, {0, 0, 0, 0}), twoLabels})},
         true,
         "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1",
         ""},
        {"a plain report without any", {}, false, "", ""},
        {"a plain IPv6 report without any", {.v6 = true}, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes d = Build(c.report);
        kv::IcmpDatagram out;
        ASSERT_TRUE(kv::ParseIcmpDatagram(d.data(), d.size(), out));
        EXPECT_EQ(out.extensions.present, c.present);
        EXPECT_EQ(kv::MplsText(out.extensions), c.mpls);
        EXPECT_EQ(Interfaces(out.extensions), c.interfaces);
        // The quote is still read as before: the probe it answers.
        EXPECT_EQ(out.quotedIdentifier, 0x2345);
        EXPECT_EQ(out.quotedSequence, 7);
    }
}

TEST(IcmpExtensions, TheReplyTtlAndTheQuotedTtlAndTosOfBothFamilies)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // 0xb8 has bits in both halves, so a parser that reads only one half of the split IPv6
        // traffic class would fail.
        const Bytes d = Build({.v6 = v6, .replyTtl = 61, .quotedTos = 0xb8});
        kv::IcmpDatagram out;
        ASSERT_TRUE(kv::ParseIcmpDatagram(d.data(), d.size(), out));
        EXPECT_EQ(out.replyTtl, 61);
        EXPECT_EQ(out.quotedTtl, 1);
        EXPECT_EQ(out.quotedTos, 0xb8);
        // A header written in place of one the socket did not hand over carries TTL 0.
        Bytes unknown = d;
        // Byte 7 is the hop limit of an IPv6 header and byte 8 the TTL of an IPv4 one.
        unknown[v6 ? 7 : 8] = 0;
        ASSERT_TRUE(kv::ParseIcmpDatagram(unknown.data(), unknown.size(), out));
        // An unknown TTL is reported as -1, so it cannot be taken for a value that arrived.
        EXPECT_EQ(out.replyTtl, -1);
    }
    // An echo reply has its own TTL but quotes nothing.
    const Bytes reply{0x45, 0, 0, 32, 0, 0, 0, 0, 0x39, 1,    0, 0, 10, 9, 9, 9,
                      10,   0, 0, 2,  0, 0, 0, 0, 0x45, 0x23, 7, 0, 1,  2, 3, 4};
    // The reply is 32 bytes long: a 20-byte IPv4 header with TTL 0x39, the 8-byte ICMP header and
    // 4 bytes of send time.
    kv::IcmpDatagram out;
    ASSERT_TRUE(kv::ParseIcmpDatagram(reply.data(), reply.size(), out));
    EXPECT_EQ(out.replyTtl, 0x39);
    // Both fields are -1 when nothing was quoted, because 0 is a valid TOS.
    EXPECT_EQ(out.quotedTtl, -1);
    EXPECT_EQ(out.quotedTos, -1);
    EXPECT_FALSE(out.extensions.present);
}

TEST(IcmpExtensions, UnreachableCodesGiveTheirMarks)
{
    // The family has to be part of the choice: type 3 is unreachable in IPv4 but time exceeded in
    // IPv6, and code 1 means !H for an IPv4 unreachable but !X for an IPv6 one.
    const struct {
        bool v6;
        uint8_t type, code;
        const char* mark;
    } cases[] = {
        {false, 3, 0, "!N"},  {false, 3, 1, "!H"},  {false, 3, 2, "!P"}, {false, 3, 9, "!X"},
        {false, 3, 10, "!X"}, {false, 3, 13, "!X"}, {false, 3, 3, ""},   {false, 3, 4, ""},
        {false, 11, 1, ""},   {true, 1, 0, "!N"},   {true, 1, 3, "!H"},  {true, 1, 4, "!P"},
        {true, 1, 1, "!X"},   {true, 1, 6, "!X"},   {true, 1, 2, ""},    {true, 3, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.v6) + " " + std::to_string(c.type) + "/" + std::to_string(c.code));
        const Bytes d = Build({.v6 = c.v6, .type = c.type, .code = c.code});
        kv::IcmpDatagram out;
        ASSERT_TRUE(kv::ParseIcmpDatagram(d.data(), d.size(), out));
        // A report without a mark gives an empty string and not a null pointer; EXPECT_STREQ tells
        // the two apart.
        EXPECT_STREQ(kv::UnreachableMark(kv::UnreachableKind(out)), c.mark);
    }
}

} // namespace
