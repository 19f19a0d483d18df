/*
 * Turns what a user types for an SNMP agent into checked values and formats the agent's address
 * again for messages and the library. The parsers report bad input by their return value and write
 * the result only on success, so a caller's defaults outlive a refused text. Protocol names become
 * positions in two fixed tables, where -1 means unknown. Nothing here keeps state or touches the
 * network, so calls can come in any order.
 */
#include "viewer/remote/snmptarget.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kv {

namespace {

// The position of a name is its meaning to callers, so reordering changes the protocol an index
// selects. A list shorter than its count would leave null pointers, which IndexOf hands to
// strcasecmp.
const char* const kAuthProtocolNames[kAuthProtocolCount] = {"MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
const char* const kPrivProtocolNames[kPrivProtocolCount] = {"DES", "AES", "AES-128", "AES-192", "AES-256"};

template <size_t N>
int IndexOf(const char* const (&names)[N], const std::string& name)
{
    for (size_t i = 0; i < N; ++i) {
        if (strcasecmp(names[i], name.c_str()) == 0)
            return int(i);
    }
    return -1;
}

} // namespace

std::string SnmpTarget::Address() const
{
    // A colon in the host can only mean IPv6 here, and brackets keep it apart from the port: "::1"
    // with port 161 gives "[::1]:161".
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& why)
{
    std::string name = text;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The bracket must end the text or be followed by a colon, so "[::1]161" is refused.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            why = "a host in brackets needs its closing bracket, then :PORT or nothing";
            return false;
        }
        name = text.substr(1, close - 1);
        if (close + 1 < text.size())
            portText = text.substr(close + 2);
        else
            portText.clear();
        if (close + 1 < text.size() && portText.empty()) {
            why = "no port after the colon";
            return false;
        }
    } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
        // A second colon rules out HOST:PORT: "::1" is all host and keeps port 161, while
        // "agent:1161" splits at its one colon.
        if (text.find(':', colon + 1) != std::string::npos) {
            name = text; // a bare IPv6 address: no port
        } else {
            name = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                why = "no port after the colon";
                return false;
            }
        }
    }
    if (name.empty()) {
        why = "no host name";
        return false;
    }
    // The host reaches the library as part of its transport address: a name of
    // letters, digits, dots, hyphens, underscores and (IPv6) colons, nothing else.
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':') {
            why = "the host name holds a character a host name cannot hold";
            return false;
        }
    }
    uint16_t value = 161;
    if (!portText.empty()) {
        // The length check comes first: five digits are at most 99999, which atoi can hold, and
        // the range test then refuses 0 and anything above 65535.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit) ||
            std::atoi(portText.c_str()) < 1 || std::atoi(portText.c_str()) > 65535) {
            why = "the port must be a number from 1 to 65535";
            return false;
        }
        value = uint16_t(std::atoi(portText.c_str()));
    }
    // Both results are written together, after the last check that can fail.
    host = name;
    port = value;
    return true;
}

bool ParseSnmpVersion(const std::string& text, SnmpTarget::Version& version)
{
    // The match is exact, so "2C" or "v3" is refused; "2" is taken as v2c.
    if (text == "1")
        version = SnmpTarget::Version::V1;
    else if (text == "2c" || text == "2")
        version = SnmpTarget::Version::V2c;
    else if (text == "3")
        version = SnmpTarget::Version::V3;
    else
        return false;
    return true;
}

bool ParseSecurityLevel(const std::string& text, SnmpTarget::Level& level)
{
    if (strcasecmp(text.c_str(), "noAuthNoPriv") == 0)
        level = SnmpTarget::Level::NoAuthNoPriv;
    else if (strcasecmp(text.c_str(), "authNoPriv") == 0)
        level = SnmpTarget::Level::AuthNoPriv;
    else if (strcasecmp(text.c_str(), "authPriv") == 0)
        level = SnmpTarget::Level::AuthPriv;
    else
        return false;
    return true;
}

int AuthProtocolIndex(const std::string& name) { return IndexOf(kAuthProtocolNames, name); }

int PrivProtocolIndex(const std::string& name) { return IndexOf(kPrivProtocolNames, name); }

} // namespace kv
