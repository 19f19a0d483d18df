/*
 * Turns the text of a filter into a list of terms and tests connection records against them. The
 * constructor cuts the text at blanks, lowers it and makes one term of each plain word or keyword
 * with its value; Matches then walks the terms and stops at the first that fails, so a filter
 * without terms passes every row. Plain words are searched in the row text that ConnSearchText
 * builds, the other terms read the record's own fields. Comparisons are byte for byte, so both
 * sides must be lowered beforehand.
 */
#include "viewer/engine/connfilter.h"

#include "viewer/engine/conncolumns.h"

#include "common/netowner/netowner.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace kv {

namespace {

// tolower takes only unsigned char values and EOF, so without the cast a negative char, such as a
// byte of a UTF-8 letter, would be undefined behaviour.
char Lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

std::string Lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = Lower(c);
    return out;
}

// The letters and digits of a state name, upper case: "time-wait" and "TIME_WAIT"
// both give "TIMEWAIT".
std::string StateKey(std::string_view text)
{
    std::string key;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)))
            key += char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// The tcpConnState value of a state name, 0 when it names none.
uint32_t StateOf(std::string_view text)
{
    const std::string key = StateKey(text);
    if (key == "SYNRECV") // the short form other tools print
        return 4;
    // TcpStateName says "LISTEN", so the longer form needs a case of its own.
    if (key == "LISTENING")
        return TCP_STATE_LISTEN;
    // 1 to 12 are the states TcpStateName has names for. "syn-sent" and its "SYN_SENT" both reduce
    // to "SYNSENT", which gives 3.
    for (uint32_t s = 1; s <= 12; ++s)
        if (StateKey(TcpStateName(s)) == key)
            return s;
    return 0;
}

// Reads one to five decimal digits, no sign or blank, and writes port only on success. Five digits
// cannot overflow, but they reach 99999, so each caller checks its own limit: 65535 for a port, 32
// or 128 for a prefix length.
bool ParsePort(std::string_view text, uint32_t& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint32_t(c - '0');
    }
    port = v;
    return true;
}

// "a.b.c.d" or "a.b.c.d/bits": the address in host order and the mask of the bits
// that must agree.
bool ParseAddress(const std::string& text, uint32_t& address, uint32_t& mask)
{
    std::string dotted = text;
    int bits = 32;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        uint32_t b = 0;
        if (!ParsePort(std::string_view(text).substr(slash + 1), b) || b > 32)
            return false;
        bits = int(b);
        dotted = text.substr(0, slash);
    }
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return false;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. /8 shifts by 24
    // and gives 0xFF000000.
    mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    address = ntohl(a.s_addr) & mask;
    return true;
}

// "x:y::z" or "x:y::z/bits": the address with its bits past the prefix cleared.
bool ParseAddress6(const std::string& text, Ipv6Bytes& address, uint32_t& bits)
{
    std::string literal = text;
    bits = 128;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        if (!ParsePort(std::string_view(text).substr(slash + 1), bits) || bits > 128)
            return false;
        literal = text.substr(0, slash);
    }
    // Text without a colon is refused before it is parsed, so that the constructor goes on to take
    // it as a host name.
    if (literal.find(':') == std::string::npos || !ParseIpv6(literal, address))
        return false;
    // Bits count from the top of each byte: bit 33 is 0x40 of byte 4. With /32, bytes 4 to 15
    // become zero.
    for (uint32_t bit = bits; bit < 128; ++bit)
        address[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
    return true;
}

// Compares the first bits of both addresses, highest bit of each byte first. With 0 bits nothing
// is compared and every address lies in the prefix.
bool InPrefix(const Ipv6Bytes& a, const Ipv6Bytes& prefix, uint32_t bits)
{
    for (uint32_t bit = 0; bit < bits; ++bit) {
        const uint8_t m = uint8_t(0x80u >> (bit % 8));
        if ((a[bit / 8] & m) != (prefix[bit / 8] & m))
            return false;
    }
    return true;
}

// The words are views into text, not copies, so they hold only as long as its buffer does. The
// constructor also relies on this to measure from the first word to the last.
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        // Blanks at the end leave end equal to i; without this test they would add an empty word.
        if (end > i)
            words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

} // namespace

ConnFilter::ConnFilter(std::string_view text)
{
    const std::vector<std::string_view> words = Words(text);
    // Blanks between words are kept: "  port   80 " is stored as "port   80". As operator==
    // compares this text, filters that differ only in inner blanks count as different.
    if (!words.empty()) {
        const char* first = words.front().data();
        const char* last = words.back().data() + words.back().size();
        m_text.assign(first, size_t(last - first));
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string word = Lowered(words[i]);
        const bool typed = word == "port" || word == "host" || word == "state" || word == "container" || word == "as" ||
                           word == "country";
        if (typed) {
            if (i + 1 >= words.size())
                break; // the value is still being typed
            // Stepping i takes the value out of the loop, so a value that is itself a keyword is
            // not read as one: "port tcp" looks for a service called tcp.
            const std::string value = Lowered(words[++i]);
            Term t;
            if (word == "port") {
                // ":443" as other tools write a port
                const std::string_view number =
                    !value.empty() && value[0] == ':' ? std::string_view(value).substr(1) : std::string_view(value);
                // A number above 65535 parses but is no port, so "port 70000" becomes a service
                // name to look for.
                if (ParsePort(number, t.value) && t.value <= 65535)
                    t.kind = Kind::Port;
                else {
                    t.kind = Kind::PortName;
                    t.text = value;
                }
            } else if (word == "host") {
                // The order decides the kind: IPv4, then IPv6, and whatever neither parser accepts
                // is a host name. For IPv6, value holds the prefix length.
                if (ParseAddress(value, t.value, t.mask))
                    t.kind = Kind::Address;
                else if (ParseAddress6(value, t.address6, t.value))
                    t.kind = Kind::Address6;
                else {
                    t.kind = Kind::Name;
                    t.text = value;
                }
            } else if (word == "container") {
                t.kind = Kind::Container;
                t.text = value;
            } else if (word == "as") {
                // "64512" or "AS64512", as the Peer AS column writes it
                const std::string_view number =
                    value.rfind("as", 0) == 0 ? std::string_view(value).substr(2) : std::string_view(value);
                uint64_t asn = 0;
                // Ten digits are enough for the largest 32-bit number, 4294967295, and cannot
                // overflow the 64-bit sum; larger values are refused after the loop.
                bool digits = !number.empty() && number.size() <= 10;
                for (char c : number) {
                    // Once digits is false it stays false. The sum then means nothing, and the
                    // term becomes Nothing, which ignores its value.
                    digits = digits && c >= '0' && c <= '9';
                    asn = asn * 10 + uint64_t(c - '0');
                }
                t.kind = digits && asn != 0 && asn <= UINT32_MAX ? Kind::As : Kind::Nothing;
                t.value = uint32_t(asn);
            } else if (word == "country") {
                t.kind = Kind::Country;
                t.text = value;
            } else {
                // StateOf gives 0 for an unknown name, and the Nothing term then rejects every row
                // instead of being left out.
                t.value = StateOf(value);
                t.kind = t.value ? Kind::State : Kind::Nothing;
            }
            m_terms.push_back(std::move(t));
        } else if (word == "tcp" || word == "udp") {
            Term t;
            t.kind = Kind::Protocol;
            t.value = word == "tcp" ? uint32_t(PROTO_TCP) : uint32_t(PROTO_UDP);
            m_terms.push_back(std::move(t));
        } else {
            Term t;
            t.kind = Kind::Word;
            t.text = word;
            m_terms.push_back(std::move(t));
        }
    }
}

bool ConnFilter::NameMatches(const HostName& name, const std::string& wanted)
{
    if (name.empty())
        return false;
    const std::string n = Lowered(name.str());
    if (n == wanted)
        return true;
    return n.size() > wanted.size() && n.compare(n.size() - wanted.size(), wanted.size(), wanted) == 0 &&
           n[n.size() - wanted.size() - 1] == '.';
}

// The remote end is tested only for TCP; a UDP record is judged by its local end alone, and fails
// the state, AS and country terms outright.
bool ConnFilter::Matches(const CConnItem& item, std::string_view rowText) const
{
    const bool tcp = item.IsTcp();
    for (const Term& t : m_terms) {
        switch (t.kind) {
        case Kind::Word:
            if (rowText.find(t.text) == std::string_view::npos)
                return false;
            break;
        case Kind::Port:
            if (uint32_t(item.localPort) != t.value && !(tcp && uint32_t(item.remotePort) == t.value))
                return false;
            break;
        case Kind::PortName: {
            // Port 0 is never looked up, and a port without a service name matches no name.
            auto named = [&](int port) {
                const std::string* s = port != 0 ? ServiceName(port) : nullptr;
                return s && Lowered(*s) == t.text;
            };
            if (!named(item.localPort) && !(tcp && named(item.remotePort)))
                return false;
            break;
        }
        case Kind::Address: {
            auto in = [&](uint32_t networkAddr) { return (ntohl(networkAddr) & t.mask) == t.value; };
            // An IPv6 record's end matches only in its v4-mapped form.
            auto in6 = [&](const Ipv6Bytes& a) {
                if (!IsV4Mapped(a))
                    return false;
                // The last four bytes of a v4-mapped address are the IPv4 address in network
                // order, the form that in() expects.
                uint32_t networkAddr;
                std::memcpy(&networkAddr, a.data() + 12, 4);
                return in(networkAddr);
            };
            const bool local = item.v6 ? in6(item.LocalAddr6()) : in(item.localAddr);
            const bool remote = tcp && (item.v6 ? in6(item.RemoteAddr6()) : in(item.remoteAddr));
            if (!local && !remote)
                return false;
            break;
        }
        case Kind::Address6: {
            auto in = [&](const Ipv6Bytes& a) { return InPrefix(a, t.address6, t.value); };
            // IPv4 records fail at once, so "host ::/0" picks exactly the IPv6 rows.
            if (!item.v6 || (!in(item.LocalAddr6()) && !(tcp && in(item.RemoteAddr6()))))
                return false;
            break;
        }
        case Kind::Name:
            if (!NameMatches(item.localName, t.text) && !(tcp && NameMatches(item.remoteName, t.text)))
                return false;
            break;
        case Kind::State:
            if (!tcp || uint32_t(item.state) != t.value)
                return false;
            break;
        case Kind::Protocol:
            if ((tcp ? uint32_t(PROTO_TCP) : uint32_t(PROTO_UDP)) != t.value)
                return false;
            break;
        case Kind::Container: {
            // The name shown, a unit without its ".service", or a container's id
            // as shown (its first 12 characters) or typed shorter.
            const HostName& c = item.extra.Get().container;
            if (c.empty())
                return false;
            const std::string shown = Lowered(c.str());
            // Only a shown name of exactly 12 hex digits is taken for an id, so that the beginning
            // of an ordinary name does not match. Typing "3f2a" finds "3f2a9c01b7de"; "3f2" is too
            // short.
            const bool shortId = shown.size() == 12 && shown.find_first_not_of("0123456789abcdef") == std::string::npos;
            const bool idStart = shortId && t.text.size() >= 4 && shown.compare(0, t.text.size(), t.text) == 0;
            if (shown != t.text && shown != t.text + ".service" && !idStart)
                return false;
            break;
        }
        case Kind::As:
            // The constructor lets no AS number 0 through, so an answer of 0 can match no term.
            if (!tcp || NetOwners::Shared().AsNumber(item.RemoteAddress()) != t.value)
                return false;
            break;
        case Kind::Country:
            if (!tcp || Lowered(NetOwners::Shared().Country(item.RemoteAddress())) != t.text)
                return false;
            break;
        case Kind::Nothing: return false;
        }
    }
    return true;
}

std::string ConnSearchText(bool resolve, const CConnItem& item, bool process)
{
    std::string text = RowText(resolve, item);
    if (process) {
        const size_t row = text.size();
        text += ' ';
        AppendCellText(text, resolve, item, COL_PROCESS);
        // An empty Process cell takes its blank away again, leaving the same text as without the
        // column.
        if (text.size() == row + 1)
            text.resize(row);
    }
    for (char& c : text)
        c = Lower(c);
    return text;
}

} // namespace kv
