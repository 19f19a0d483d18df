#pragma once
// What a user names to read another host (its address, SNMP version, user and the
// files that hold the secrets), the reading settings kept in section [Remote], and
// the list of recent hosts in [RecentHosts]. Secrets themselves are never stored:
// only the names of the files they are read from.
#include "viewer/remote/snmptarget.h"

#include <string>
#include <vector>

namespace kv {

class SettingsStore;

struct RemoteRequest {
    std::string host;          // HOST[:PORT]
    std::string version;       // "1", "2c", "3"; empty: 3 with a user, else 2c
    std::string communityFile; // v1, v2c
    std::string user;          // v3
    std::string authFile;      // v3: the authentication passphrase, then (optional) the privacy one
    std::string level;         // v3: noAuthNoPriv, authNoPriv, authPriv (empty: authPriv)
    std::string authProtocol;  // empty: SHA
    std::string privProtocol;  // empty: AES

    // One line for the recent-hosts list and the dialog ("10.0.0.1:161 v3 user ops").
    std::string Summary() const;
    bool operator==(const RemoteRequest&) const = default;
};

struct RemoteSettings {
    int timeoutMs = 2000;
    int retries = 1;
    int maxRepetitions = 40;
    bool bulk = true;
    int deadlineSec = 60; // a whole reading, every table and request of it
};

RemoteSettings LoadRemoteSettings(const SettingsStore& store);
void SaveRemoteSettings(SettingsStore& store, const RemoteSettings& settings);

// Checks the request, reads its secret files and fills target. False with why;
// *usage (when given) then tells a wrong request from a file that cannot be used.
bool MakeSnmpTarget(const RemoteRequest& request, const RemoteSettings& settings, SnmpTarget& target, std::string& why,
                    bool* usage = nullptr);

// The most recent first, at most kMaxRecentHosts.
inline constexpr int kMaxRecentHosts = 10;
std::vector<RemoteRequest> LoadRecentHosts(const SettingsStore& store);
// Puts request first (dropping an equal entry further down) and writes the list.
void AddRecentHost(SettingsStore& store, const RemoteRequest& request);

} // namespace kv
