#pragma once
// The destination text turned into the address a run is aimed at, of either family.
#include "common/hostaddress.h"

#include <string>

namespace kv {

// Which family a destination is probed over. Auto keeps IPv4 wherever the text gives
// an IPv4 address and uses IPv6 only for an IPv6 literal or a name with IPv6
// addresses alone; PreferV6 takes a name's IPv6 address first; OnlyV4 and OnlyV6
// (-4, -6) take that family or nothing.
enum class AddressChoice { Auto, PreferV6, OnlyV4, OnlyV6 };

// The family of the command line's -4 or -6 (onlyFamily 4 or 6; 0 for neither), and
// without them the stored Prefer IPv6 setting: the choice the window, the report and
// the command line all resolve their destinations with.
AddressChoice ChooseFamily(int onlyFamily, bool preferIpv6);

// Whether the text is taken as it stands, without a name lookup: a dotted address, an
// IPv6 literal, or the empty text (which does not resolve).
bool IsAddressLiteral(const std::string& text);

// The destination text turned into an address of either family. An IPv6 literal
// (also written in brackets, "[::1]") is taken as it stands; a dotted address as it
// stands too (inet_addr, so 255.255.255.255 is not taken and goes on to the name
// lookup); a name is looked up for both families (getaddrinfo; blocking) and its
// first address of the chosen family is used. False when nothing fits the choice;
// out is 0 then.
bool ResolveDestination(const std::string& text, AddressChoice choice, HostAddress& out);

// "Cannot resolve: TEXT", and why where the text tells it: a text with a colon or a
// bracket is no host name, so it was meant as an IPv6 address and is not a valid one
// ("Cannot resolve: 2001:db8::zz - not a valid address").
std::string CannotResolveText(const std::string& text);

} // namespace kv
