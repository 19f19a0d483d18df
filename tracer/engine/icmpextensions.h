#pragma once
// What a router may append to a time-exceeded or unreachable message behind the
// packet it quotes: the multi-part extension structure (a version-2 header with a
// checksum, then objects), with the MPLS label stack it received the packet with
// and the interfaces the packet came in or would have gone out by. Plain code over
// the bytes of one ICMP or ICMPv6 message; every read is checked against its length.
#include "common/hostaddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

// One label stack entry as the router received it.
struct MplsLabel {
    uint32_t label = 0; // 20 bits
    uint8_t tc = 0;     // traffic class, 3 bits
    bool s = false;     // bottom of the stack
    uint8_t ttl = 0;
};

// One interface information object.
struct InterfaceInfo {
    // Which interface it names, as the object's two role bits give it.
    enum Role : uint8_t { Incoming = 0, SubIp = 1, Outgoing = 2, NextHop = 3 };
    uint8_t role = Incoming;
    int64_t ifIndex = -1; // -1: not given
    bool hasAddress = false;
    HostAddress address;
    std::array<char, 64> name{}; // NUL-terminated; empty: not given
    uint32_t mtu = 0;            // 0: not given

    std::string Name() const { return name.data(); }
};

struct IcmpExtensions {
    static constexpr size_t kMaxLabels = 8, kMaxInterfaces = 4;
    bool present = false; // an extension structure with a valid header was found
    uint8_t labelCount = 0;
    std::array<MplsLabel, kMaxLabels> labels{};
    uint8_t interfaceCount = 0;
    std::array<InterfaceInfo, kMaxInterfaces> interfaces{};
};

// Object classes and the original datagram's least length before an extension.
namespace icmpext {
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kMplsClass = 1, kMplsLabelStack = 1;
inline constexpr uint8_t kInterfaceClass = 2;
inline constexpr size_t kMinOriginal = 128;
} // namespace icmpext

// Reads the extensions of an ICMP error message (m, the message from its type byte,
// length bytes of it; v6 for ICMPv6). Only time exceeded and destination unreachable
// (and ICMP parameter problem) carry them. The message's length field (byte 5, 32-bit
// words, for ICMP; byte 4, 64-bit words, for ICMPv6) says where the quoted packet ends;
// a message without it is read as the older form that always quotes 128 bytes, but
// only where the structure found there has a valid, non-zero checksum. A structure
// whose version is not 2, whose checksum is wrong or that starts past the end gives
// nothing; an object of a wrong length, cut short or reaching past the end ends the
// walk there (the objects before it are kept).
IcmpExtensions ParseIcmpExtensions(const uint8_t* m, size_t length, bool v6);

// "L=16001 TC=0 S=1 TTL=1", entries joined by ", "; empty without labels.
std::string MplsText(const IcmpExtensions& e);
// "incoming: eth1 (ifIndex 3) 10.0.1.1 MTU 1500", one interface; empty parts left out.
std::string InterfaceText(const InterfaceInfo& i);
// "incoming", "sub-IP", "outgoing" or "next hop".
const char* InterfaceRoleName(uint8_t role);

} // namespace kv
