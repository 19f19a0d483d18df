/*
 * Pulls the MPLS labels and interface details that a router appended to an ICMP or ICMPv6 error
 * out of the raw message, and words them for display. ParseIcmpExtensions locates the structure
 * and has it validated, then ReadObjects walks its objects and hands each known kind to ReadMpls
 * or ReadInterface. The results gather in one IcmpExtensions value, which MplsText and
 * InterfaceText later turn into text. No state is kept between calls.
 */
#include "tracer/engine/icmpextensions.h"

#include "tracer/engine/probesettings.h"

#include <cstring>

namespace kv {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The first byte is widened before its shift, since as an int a value of 0x80 or more would
// overflow.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool CarriesExtensions(uint8_t type, bool v6)
{
    // ICMPv6 time exceeded (3) and unreachable (1); ICMP unreachable (3), time
    // exceeded (11) and parameter problem (12).
    return v6 ? type == 1 || type == 3 : type == 3 || type == 11 || type == 12;
}

// A structure of at least its header, version 2, with a checksum that holds (or none:
// zero); strict asks for a checksum that is there and holds.
bool ValidStructure(const uint8_t* e, size_t length, bool strict)
{
    if (length < 4 || (e[0] >> 4) != icmpext::kVersion)
        return false;
    // The sum runs over everything to the end of the message, the stored checksum included, so an
    // intact structure comes to zero.
    const bool summed = Be16(e + 2) != 0;
    if (!summed)
        return !strict;
    return Checksum(e, length) == 0;
}

void ReadMpls(const uint8_t* p, size_t length, IcmpExtensions& out, bool& ok)
{
    if (length % 4 != 0) {
        ok = false;
        return;
    }
    // Labels add to those of an earlier object; once kMaxLabels are held, the rest are dropped
    // without an error.
    for (size_t at = 0; at + 4 <= length && out.labelCount < IcmpExtensions::kMaxLabels; at += 4) {
        const uint32_t entry = Be32(p + at);
        MplsLabel& l = out.labels[out.labelCount++];
        // For example, 0x00010B01 gives label 16, TC 5, S 1 and TTL 1.
        l.label = entry >> 12;
        l.tc = uint8_t((entry >> 9) & 7);
        l.s = (entry >> 8) & 1;
        l.ttl = uint8_t(entry);
    }
}

// The fields the c-type's bits announce, in their order: ifIndex, the address
// sub-object, the name sub-object, the MTU. False when one does not fit the object.
bool ReadInterface(uint8_t ctype, const uint8_t* p, size_t length, InterfaceInfo& out)
{
    // C-type 0x4B, for instance, means role 1, then ifIndex at offset 0, a name at 4 and the MTU
    // after it, with no address.
    out.role = uint8_t(ctype >> 6);
    size_t at = 0;
    if (ctype & 0x08) {
        if (length < at + 4)
            return false;
        out.ifIndex = Be32(p + at);
        at += 4;
    }
    if (ctype & 0x04) {
        if (length < at + 4)
            return false;
        const uint16_t afi = Be16(p + at);
        const size_t size = afi == 1 ? 4 : afi == 2 ? 16 : 0;
        if (size == 0 || length < at + 4 + size)
            return false;
        // Copied rather than read with Be32, because HostAddress takes IPv4 in network order.
        uint32_t v4 = 0;
        if (afi == 1)
            std::memcpy(&v4, p + at + 4, 4);
        out.address = afi == 1 ? HostAddress(v4) : HostAddress::V6(p + at + 4);
        out.hasAddress = true;
        at += 4 + size;
    }
    if (ctype & 0x02) {
        // Its first byte counts the whole sub-object, itself included: a multiple of
        // four, at most 64.
        if (length < at + 1)
            return false;
        const size_t size = p[at];
        if (size == 0 || size > 64 || size % 4 != 0 || length < at + size)
            return false;
        // Trailing zero padding is cut: a size byte of 8, "eth0" and three zeros leave n at 4. At
        // the 64-byte limit n is 63, which leaves room for the terminator.
        size_t n = size - 1;
        while (n > 0 && p[at + n] == 0)
            --n;
        std::memcpy(out.name.data(), p + at + 1, n);
        out.name[n] = 0;
        at += size;
    }
    if (ctype & 0x01) {
        if (length < at + 4)
            return false;
        out.mtu = Be32(p + at);
        at += 4;
    }
    return true;
}

void ReadObjects(const uint8_t* e, size_t length, IcmpExtensions& out)
{
    size_t at = 4;
    while (at + 4 <= length) {
        // The size includes the object's own 4-byte header; a smaller one would wrap payload and
        // could stall the loop.
        const size_t size = Be16(e + at);
        const uint8_t cls = e[at + 2], ctype = e[at + 3];
        if (size < 4 || at + size > length)
            return; // cut short or past the end: nothing after it can be trusted
        const uint8_t* p = e + at + 4;
        const size_t payload = size - 4;
        bool ok = true;
        if (cls == icmpext::kMplsClass && ctype == icmpext::kMplsLabelStack) {
            ReadMpls(p, payload, out, ok);
        } else if (cls == icmpext::kInterfaceClass && out.interfaceCount < IcmpExtensions::kMaxInterfaces) {
            // Filled locally, so an object that fails halfway leaves no partial entry in out.
            InterfaceInfo info;
            ok = ReadInterface(ctype, p, payload, info);
            if (ok)
                out.interfaces[out.interfaceCount++] = info;
        }
        // Objects read before the malformed one are kept.
        if (!ok)
            return;
        at += size;
    }
}

} // namespace

IcmpExtensions ParseIcmpExtensions(const uint8_t* m, size_t length, bool v6)
{
    IcmpExtensions out;
    if (!m || length < 8 || !CarriesExtensions(m[0], v6))
        return out;
    // The length counts 8-byte units in ICMPv6 and 4-byte units in ICMP: 16 and 32 both mean 128
    // quoted bytes, putting the structure at offset 136.
    const size_t words = v6 ? m[4] : m[5];
    size_t start = 0;
    bool strict = false;
    if (words != 0) {
        const size_t original = words * (v6 ? 8 : 4);
        if (original < icmpext::kMinOriginal)
            return out;
        start = 8 + original;
    } else {
        // Without a length field the position is only assumed, so a checksum is demanded to keep
        // quoted packet data from passing as extensions.
        start = 8 + icmpext::kMinOriginal;
        strict = true;
    }
    if (start >= length || !ValidStructure(m + start, length - start, strict))
        return out;
    // Set before the objects are read, so present can be true with no labels or interfaces.
    out.present = true;
    ReadObjects(m + start, length - start, out);
    return out;
}

std::string MplsText(const IcmpExtensions& e)
{
    std::string text;
    for (size_t i = 0; i < e.labelCount; ++i) {
        const MplsLabel& l = e.labels[i];
        if (i > 0)
            text += ", ";
        text += "L=" + std::to_string(l.label);
        text += " TC=" + std::to_string(l.tc);
        text += " S=" + std::to_string(l.s ? 1 : 0);
        text += " TTL=" + std::to_string(l.ttl);
    }
    return text;
}

const char* InterfaceRoleName(uint8_t role)
{
    switch (role) {
    case InterfaceInfo::Incoming: return "incoming";
    case InterfaceInfo::SubIp: return "sub-IP";
    case InterfaceInfo::Outgoing: return "outgoing";
    // The role is two bits wide, and this takes the value without a case of its own.
    default: return "next hop";
    }
}

std::string InterfaceText(const InterfaceInfo& i)
{
    std::string text = InterfaceRoleName(i.role);
    text += ':';
    if (i.name[0]) {
        text += ' ';
        text += i.Name();
    }
    // Index 0 is still shown, whereas an MTU of 0 is left out below.
    if (i.ifIndex >= 0)
        text += " (ifIndex " + std::to_string(i.ifIndex) + ")";
    if (i.hasAddress) {
        text += ' ';
        text += AddressText(i.address);
    }
    if (i.mtu)
        text += " MTU " + std::to_string(i.mtu);
    return text;
}

} // namespace kv
