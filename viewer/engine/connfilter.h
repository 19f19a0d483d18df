#pragma once
// The filter of the connection list: words separated by blanks, all of which a row
// must match. A plain word is looked for, without regard to case, in the row's
// shown cells joined as the copied line joins them ("10.0.0.5:80" finds an address
// and its port), and in the Process cell while that column is shown ("python3",
// "4242" and "curl (4242)" find their process). A few typed forms test the record itself:
//
//     port N | port SERVICE    either port is N (also ":N"), or is shown as SERVICE
//     host ADDRESS[/BITS]      either address is ADDRESS (or lies in ADDRESS/BITS);
//                              an IPv4 address also finds its v4-mapped IPv6 form,
//                              an IPv6 one ("::1", "2001:db8::/32") IPv6 rows only
//     host NAME                either name is NAME or ends in ".NAME"
//     state NAME               a TCP row in state NAME ("established", "TIME-WAIT",
//                              "listening"); a name that is no state matches no row
//     tcp | udp                the protocol
//     container NAME           the owner runs in container or service NAME as the
//                              Process cell shows it ("web-1", "nginx.service" or
//                              "nginx", a short id or its first 4 or more digits)
//     as N | as ASN            the peer (a TCP row's remote end) lies in AS N, as
//                              the AS database tells
//     country CC               the peer lies in the country of that ISO code, as
//                              the country database tells; with no database
//                              open, neither form matches a row
//
// A typed form whose value is still missing (the last word typed is "port") is left
// out until the value comes.
#include "viewer/engine/connitem.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class ConnFilter {
public:
    ConnFilter() = default;
    explicit ConnFilter(std::string_view text);

    // No term: every row passes.
    bool Empty() const { return m_terms.empty(); }
    // The text as given, blanks at the ends removed.
    const std::string& Text() const { return m_text; }

    // rowText: the row's lowered search text (ConnSearchText).
    bool Matches(const CConnItem& item, std::string_view rowText) const;

    bool operator==(const ConnFilter& other) const { return m_text == other.m_text; }

private:
    enum class Kind : uint8_t {
        Word,
        Port,
        PortName,
        Address,
        Address6,
        Name,
        State,
        Protocol,
        Container,
        As,
        Country,
        Nothing
    };
    struct Term {
        Kind kind = Kind::Nothing;
        uint32_t value = 0;   // port, state, protocol, AS number, an IPv4 address in host order, or
                              // the prefix length of an IPv6 address
        uint32_t mask = 0;    // the IPv4 address bits that must agree
        Ipv6Bytes address6{}; // an IPv6 address, its bits past the prefix cleared
        std::string text;     // lowered word, service name, host name or country code
    };
    static bool NameMatches(const HostName& name, const std::string& wanted);
    std::string m_text;
    std::vector<Term> m_terms;
};

// What plain words of the filter are looked for in: the row text with the shown
// cells (the Resolve setting's forms), and while the Process column is shown its
// cell ("curl (4242)") after a blank, lowered.
std::string ConnSearchText(bool resolve, const CConnItem& item, bool process = false);

} // namespace kv
