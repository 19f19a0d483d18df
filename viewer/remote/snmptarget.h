#pragma once
// What a reading of another host's SNMP agent is given: its address, the version and
// security, the secrets and the reading's limits, and the parsing of the names a
// user types for them. No net-snmp here: the program checks a request before it
// loads the reader (snmpmodule.h).
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

struct SnmpTarget {
    enum class Version { V1, V2c, V3 };
    enum class Level { NoAuthNoPriv, AuthNoPriv, AuthPriv };

    std::string host; // name or address
    uint16_t port = 161;
    Version version = Version::V2c;
    std::string community;                      // v1, v2c: a secret, from a file
    std::string user;                           // v3
    Level level = Level::AuthPriv;              // v3
    std::string authProtocol = "SHA";           // MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512
    std::string privProtocol = "AES";           // DES, AES (128), AES-192, AES-256
    std::string authPassphrase, privPassphrase; // v3: secrets, from a file
    int timeoutMs = 2000;                       // per request
    int retries = 1;                            // requests sent again before a timeout counts
    int maxRepetitions = 40;                    // rows asked for by one GETBULK
    bool bulk = true;                           // false: GETNEXT even where GETBULK exists
    int deadlineMs = 60000;                     // a whole reading (Fetch), every table of it
    size_t maxRows = 2'000'000;                 // per table: an agent that keeps inventing rows
                                                // ends the walk rather than the memory

    // "host:port" as given to net-snmp, for the title, the log and messages.
    std::string Address() const;
};

// "HOST", "HOST:PORT", "[V6]:PORT". False with why when it is not one of those.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& why);
// The names the command line and dialog accept; false for another.
bool ParseSnmpVersion(const std::string& text, SnmpTarget::Version& version);
bool ParseSecurityLevel(const std::string& text, SnmpTarget::Level& level);

// The protocols' names, in the order the reader's key tables follow: the index of
// name (case does not matter), or -1 for another.
inline constexpr int kAuthProtocolCount = 6; // MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512
inline constexpr int kPrivProtocolCount = 5; // DES, AES, AES-128, AES-192, AES-256
int AuthProtocolIndex(const std::string& name);
int PrivProtocolIndex(const std::string& name);
inline bool KnownAuthProtocol(const std::string& name) { return AuthProtocolIndex(name) >= 0; }
inline bool KnownPrivProtocol(const std::string& name) { return PrivProtocolIndex(name) >= 0; }

} // namespace kv
