#pragma once
// The compressed text of an IPv6 address: lower-case hexadecimal groups without
// leading zeros, the longest run of two or more zero groups (the first of equal
// runs) written "::", and a v4-mapped address as "::ffff:a.b.c.d".
#include <cstdint>
#include <string>

namespace kv {

// bytes: the 16 bytes of the address in network order.
std::string Ipv6Text(const uint8_t* bytes);

// The 16 bytes of an IPv6 address text (inet_pton's forms); false when it is none.
bool ParseIpv6Text(const std::string& text, uint8_t* bytes);

} // namespace kv
