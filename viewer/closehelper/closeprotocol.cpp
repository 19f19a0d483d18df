/*
 * Turns the bytes a caller sends into checked close targets and builds the texts that refuse them.
 * Bytes given to Feed gather in a buffer; Next cuts one line off it and hands it to
 * ParseRequestLine, which splits and checks the fields. The reader keeps its first refusal, after
 * which Feed drops its input and Next parses nothing more. Call Next until it stops returning
 * Request, then feed more, and call Finish at the end of the stream.
 */
#include "viewer/closehelper/closeprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kv::closehelper {

namespace {

// A decimal port: 1 to 5 digits, nothing else, at most 65535.
bool Port(std::string_view text, uint16_t& out)
{
    // Five digits keep v at 99999 or less, so it cannot overflow; "70000" passes here and fails
    // the range check below. Zero and leading zeros are accepted: "00080" gives 80.
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535)
        return false;
    out = uint16_t(v);
    return true;
}

// A numeric address of either family into sixteen bytes; 0 when it is none.
int Address(std::string_view text, uint8_t* out)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return 0;
    const std::string s(text);
    // An IPv4 address fills only four bytes, so the other twelve are zeroed first.
    std::memset(out, 0, 16);
    if (::inet_pton(AF_INET, s.c_str(), out) == 1)
        return AF_INET;
    if (::inet_pton(AF_INET6, s.c_str(), out) == 1)
        return AF_INET6;
    return 0;
}

std::string AddressText(int family, const uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return text;
}

std::string EndText(int family, const uint8_t* bytes, uint16_t port)
{
    const std::string a = AddressText(family, bytes);
    return (family == AF_INET6 ? "[" + a + "]" : a) + ":" + std::to_string(port);
}

} // namespace

std::string ParseRequestLine(std::string_view line, CloseTarget& out)
{
    if (line.size() > kMaxLine)
        return "a request line longer than " + std::to_string(kMaxLine) + " bytes";
    std::vector<std::string_view> words;
    size_t at = 0;
    // Runs once more when at equals the size, so a trailing space gives an empty last word, which
    // the checks below refuse, as they do a doubled space.
    while (at <= line.size()) {
        const size_t space = line.find(' ', at);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (words.empty() || words[0] != "CLOSE")
        return "unknown request";
    if (words.size() != 6)
        return "a close request has 5 fields: protocol, local address and port, remote address and port";
    CloseTarget t;
    if (words[1] != "TCP")
        return "only TCP sockets are closed";
    t.protocol = IPPROTO_TCP;
    const int localFamily = Address(words[2], t.local);
    const int remoteFamily = Address(words[4], t.remote);
    if (localFamily == 0 || remoteFamily == 0)
        return "bad address";
    if (localFamily != remoteFamily)
        return "the two addresses are of two families";
    t.family = localFamily;
    if (!Port(words[3], t.localPort) || !Port(words[5], t.remotePort))
        return "bad port";
    // Copied only after the last check, so a refused line leaves out as it was.
    out = t;
    return {};
}

std::string FormatRequest(const CloseTarget& t)
{
    // The longest line has 113 bytes before its break (10 + 45 + 1 + 5 + 1 + 45 + 1 + 5), which
    // fits kMaxLine.
    return "CLOSE TCP " + AddressText(t.family, t.local) + " " + std::to_string(t.localPort) + " " +
           AddressText(t.family, t.remote) + " " + std::to_string(t.remotePort) + "\n";
}

std::string TargetText(const CloseTarget& t)
{
    return "TCP " + EndText(t.family, t.local, t.localPort) + " " + EndText(t.family, t.remote, t.remotePort);
}

void RequestReader::Feed(const char* data, size_t length)
{
    if (!m_refusal.empty())
        return;
    m_buffer.append(data, length);
}

RequestReader::Status RequestReader::Next(CloseTarget& out, std::string& why)
{
    if (!m_refusal.empty()) {
        why = m_refusal;
        return Status::Refused;
    }
    const size_t end = m_buffer.find('\n');
    if (end == std::string::npos) {
        // Bounds the buffer for a caller that sends no line break: 128 bytes still wait, 129 are
        // refused.
        if (m_buffer.size() > kMaxLine) {
            m_refusal = "a request line longer than " + std::to_string(kMaxLine) + " bytes";
            m_buffer.clear();
            why = m_refusal;
            return Status::Refused;
        }
        return Status::NeedMore;
    }
    const std::string_view line(m_buffer.data(), end);
    std::string reason;
    if (line.find('\0') != std::string_view::npos)
        reason = "a NUL byte in a request";
    else
        reason = ParseRequestLine(line, out);
    // The line is a view into m_buffer, so the erase has to follow the parse.
    m_buffer.erase(0, end + 1);
    if (!reason.empty()) {
        m_refusal = reason;
        m_buffer.clear();
        why = reason;
        return Status::Refused;
    }
    return Status::Request;
}

bool RequestReader::Finish(std::string& why)
{
    // Next has already reported a refusal, so it is not reported again as a cut-off request.
    if (!m_refusal.empty() || m_buffer.empty())
        return true;
    why = "the request was cut off";
    return false;
}

std::string CallerRefusal(bool peerKnown, uid_t peerUid, uid_t realUid)
{
    if (!peerKnown)
        return "the caller cannot be told: standard input is no local socket whose peer the kernel names";
    if (peerUid != realUid)
        return "the peer of standard input is uid " + std::to_string(peerUid) + ", not uid " + std::to_string(realUid) +
               " who started the helper";
    return {};
}

std::string SocketRefusal(const FoundSocket& found, uid_t caller)
{
    // The error is tested first because uid keeps its default 0 after a failed lookup and would
    // read as root's.
    if (found.error == ENOENT)
        return "no such socket";
    if (found.error != 0)
        return std::string("the socket cannot be looked up: ") + std::strerror(found.error);
    if (found.uid != caller)
        return "the socket belongs to uid " + std::to_string(found.uid) + ", not to uid " + std::to_string(caller);
    return {};
}

} // namespace kv::closehelper
