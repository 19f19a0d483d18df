#pragma once
// The destination text turned into the 16-byte IPv4 socket address a run is aimed at.
#include <netinet/in.h>

#include <string>

namespace kv {

static_assert(sizeof(sockaddr_in) == 16, "the destination is a 16-byte IPv4 socket address");

// A dotted address is taken as it stands (inet_addr, so 255.255.255.255 is not taken
// and goes on to the name lookup); anything else is looked up as a host name
// (getaddrinfo, IPv4 only; blocking) and its first address is used. False when the
// name does not resolve; out is all zero then.
bool ResolveDestination(const std::string& text, sockaddr_in& out);

} // namespace kv
