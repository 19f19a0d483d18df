/*
 * Turns a destination text into one address by trying the cheapest reading first: an IPv6 literal,
 * then an IPv4 number, then a blocking name lookup. A literal of a family the choice bars fails at
 * once and never reaches the lookup. ChooseFamily supplies the choice, and IsAddressLiteral
 * repeats the two literal tests without looking anything up, so both must keep accepting the same
 * texts.
 */
#include "tracer/engine/destination.h"

#include "common/ipv6text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <optional>

namespace kv {

bool ResolveDestination(const std::string& text, AddressChoice choice, HostAddress& out)
{
    out = HostAddress();
    const bool allowV4 = choice != AddressChoice::OnlyV6;
    const bool allowV6 = choice != AddressChoice::OnlyV4;
    Ipv6Bytes v6;
    if (ParseIpv6Literal(text, v6)) {
        if (!allowV6)
            return false;
        out = HostAddress::V6(v6);
        return true;
    }
    const in_addr_t parsed = inet_addr(text.c_str());
    if (parsed != INADDR_NONE) {
        if (!allowV4)
            return false;
        out = HostAddress(parsed);
        return true;
    }
    if (text.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = choice == AddressChoice::OnlyV4   ? AF_INET
                      : choice == AddressChoice::OnlyV6 ? AF_INET6
                                                        : AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_RAW;
    addrinfo* result = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    std::optional<HostAddress> first4, first6;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in) && !first4)
            first4 = HostAddress(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6) && !first6)
            first6 = HostAddress::V6(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    freeaddrinfo(result);
    // Only the order is decided here; allowV4 and allowV6 still bar a family. With PreferV6 and a
    // name that has IPv4 addresses alone, first6 is empty and first4 is used.
    const bool v6First = choice == AddressChoice::PreferV6 || choice == AddressChoice::OnlyV6;
    const std::optional<HostAddress>& primary = v6First ? first6 : first4;
    const std::optional<HostAddress>& secondary = v6First ? first4 : first6;
    if (primary && (v6First ? allowV6 : allowV4))
        out = *primary;
    else if (secondary && (v6First ? allowV4 : allowV6))
        out = *secondary;
    else
        return false;
    return true;
}

AddressChoice ChooseFamily(int onlyFamily, bool preferIpv6)
{
    if (onlyFamily == 4)
        return AddressChoice::OnlyV4;
    if (onlyFamily == 6)
        return AddressChoice::OnlyV6;
    // Any onlyFamily other than 4 or 6 ends here.
    return preferIpv6 ? AddressChoice::PreferV6 : AddressChoice::Auto;
}

bool IsAddressLiteral(const std::string& text)
{
    Ipv6Bytes v6;
    return text.empty() || inet_addr(text.c_str()) != INADDR_NONE || ParseIpv6Literal(text, v6);
}

std::string CannotResolveText(const std::string& text)
{
    std::string said = "Cannot resolve: " + text;
    if (text.find_first_of(":[]") != std::string::npos)
        said += " - not a valid address";
    return said;
}

} // namespace kv
