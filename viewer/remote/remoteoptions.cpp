/*
 * Turns what the user asked for about a remote host into an SNMP target, and keeps the settings
 * and recent hosts that go with it in the settings store. MakeSnmpTarget joins a request with the
 * loaded settings, checks that the options fit the SNMP version and only then reads the secrets
 * from their file. The recent list stores the names of those files, not what is in them. Limits on
 * the numbers are applied on loading, so values changed by hand in the store are held to them too.
 */
#include "viewer/remote/remoteoptions.h"

#include "common/platform/settingsstore.h"
#include "common/platform/secretfile.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

const char* const kRemoteSection = "Remote";
const char* const kRecentSection = "RecentHosts";

// The keys of one recent host, in the order they are written ("Host1", "Version1", ...).
const char* const kRecentKeys[] = {"Host",     "Version", "CommunityFile", "User",
                                   "AuthFile", "Level",   "AuthProtocol",  "PrivProtocol"};

// The order must match kRecentKeys, since both are indexed by the same number; a key added to one
// needs its field at the same place here. i must be below the count of keys.
std::string* Field(RemoteRequest& r, size_t i)
{
    std::string* fields[] = {&r.host,     &r.version, &r.communityFile, &r.user,
                             &r.authFile, &r.level,   &r.authProtocol,  &r.privProtocol};
    return fields[i];
}

} // namespace

std::string RemoteRequest::Summary() const
{
    std::string text = host;
    // Follows the defaults of MakeSnmpTarget: with no version, a user means 3 and no user means
    // 2c. Host "h" with user "u" gives "h v3 user u".
    const bool v3 = version == "3" || (version.empty() && !user.empty());
    text += v3 ? " v3" : version == "1" ? " v1" : " v2c";
    if (v3)
        text += " user " + user;
    return text;
}

RemoteSettings LoadRemoteSettings(const SettingsStore& store)
{
    RemoteSettings s;
    // A stored value out of range is moved to the nearest limit, so 50 becomes 100; a missing one
    // keeps the default of RemoteSettings.
    s.timeoutMs = std::clamp(store.GetInt(kRemoteSection, "TimeoutMs", s.timeoutMs), 100, 60000);
    s.retries = std::clamp(store.GetInt(kRemoteSection, "Retries", s.retries), 0, 10);
    s.maxRepetitions = std::clamp(store.GetInt(kRemoteSection, "MaxRepetitions", s.maxRepetitions), 1, 200);
    s.bulk = store.GetBool(kRemoteSection, "UseGetBulk", s.bulk);
    s.deadlineSec = std::clamp(store.GetInt(kRemoteSection, "DeadlineSec", s.deadlineSec), 1, 3600);
    return s;
}

void SaveRemoteSettings(SettingsStore& store, const RemoteSettings& s)
{
    store.WriteInt(kRemoteSection, "TimeoutMs", s.timeoutMs);
    store.WriteInt(kRemoteSection, "Retries", s.retries);
    store.WriteInt(kRemoteSection, "MaxRepetitions", s.maxRepetitions);
    store.WriteBool(kRemoteSection, "UseGetBulk", s.bulk);
    store.WriteInt(kRemoteSection, "DeadlineSec", s.deadlineSec);
}

bool MakeSnmpTarget(const RemoteRequest& r, const RemoteSettings& settings, SnmpTarget& t, std::string& why,
                    bool* usage)
{
    t = SnmpTarget{};
    // Tells the caller whether a failure lies in the options (true) or in reading a secret file
    // (false). It is cleared just before each read and is not reset on success, so it has a
    // meaning only when this returns false.
    if (usage)
        *usage = true;
    if (!ParseHostPort(r.host, t.host, t.port, why))
        return false;
    // A named version wins over what the user name would imply.
    const std::string version = !r.version.empty() ? r.version : !r.user.empty() ? "3" : "2c";
    if (!ParseSnmpVersion(version, t.version)) {
        why = "unknown SNMP version " + version + " (1, 2c or 3)";
        return false;
    }
    t.timeoutMs = settings.timeoutMs;
    t.retries = settings.retries;
    // The limit of 3600 seconds set on loading gives at most 3,600,000, well inside an int.
    t.deadlineMs = settings.deadlineSec * 1000;
    t.maxRepetitions = settings.maxRepetitions;
    t.bulk = settings.bulk;
    std::vector<std::string> lines;
    if (t.version != SnmpTarget::Version::V3) {
        // A user gets here only beside a named version 1 or 2c, as without a version it would have
        // chosen 3. Options that do not fit are refused rather than ignored.
        if (!r.user.empty() || !r.authFile.empty()) {
            why = "a user and an authentication file go with SNMP version 3";
            return false;
        }
        if (r.communityFile.empty()) {
            why = "SNMP version " + version + " needs the community from a file (--community-file FILE)";
            return false;
        }
        if (usage)
            *usage = false;
        if (!ReadSecretFile(r.communityFile, lines, why))
            return false;
        t.community = lines.front();
    } else {
        if (!r.communityFile.empty()) {
            why = "a community file goes with SNMP version 1 or 2c; version 3 takes --user and --auth-file";
            return false;
        }
        if (r.user.empty()) {
            why = "SNMP version 3 needs a user (--user NAME)";
            return false;
        }
        t.user = r.user;
        // An empty level keeps the default of SnmpTarget, which is why the test for a passphrase
        // file below looks at t.level and not at r.level.
        if (!r.level.empty() && !ParseSecurityLevel(r.level, t.level)) {
            why = "unknown security level " + r.level + " (noAuthNoPriv, authNoPriv or authPriv)";
            return false;
        }
        if (!r.authProtocol.empty()) {
            if (!KnownAuthProtocol(r.authProtocol)) {
                why = "unknown authentication protocol " + r.authProtocol +
                      " (MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512)";
                return false;
            }
            t.authProtocol = r.authProtocol;
        }
        if (!r.privProtocol.empty()) {
            if (!KnownPrivProtocol(r.privProtocol)) {
                why = "unknown privacy protocol " + r.privProtocol + " (DES, AES, AES-192, AES-256)";
                return false;
            }
            t.privProtocol = r.privProtocol;
        }
        if (t.level != SnmpTarget::Level::NoAuthNoPriv) {
            if (r.authFile.empty()) {
                why = "SNMP version 3 with authentication needs the passphrases from a file (--auth-file FILE)";
                return false;
            }
            if (usage)
                *usage = false;
            if (!ReadSecretFile(r.authFile, lines, why))
                return false;
            t.authPassphrase = lines[0];
            // The second line is the privacy passphrase; when it is missing or empty the first
            // serves for both. Lines "a" and "b" give a and b, a lone "a" gives a twice.
            t.privPassphrase = lines.size() > 1 && !lines[1].empty() ? lines[1] : lines[0];
        }
    }
    // Overwrites the local copies once the target has its own; without a secret file there are no
    // lines and this does nothing.
    for (std::string& line : lines)
        std::fill(line.begin(), line.end(), '\0');
    return true;
}

std::vector<RemoteRequest> LoadRecentHosts(const SettingsStore& store)
{
    std::vector<RemoteRequest> hosts;
    for (int i = 1; i <= kMaxRecentHosts; ++i) {
        RemoteRequest r;
        for (size_t k = 0; k < std::size(kRecentKeys); ++k)
            *Field(r, k) = store.GetString(kRecentSection, kRecentKeys[k] + std::to_string(i), "");
        // The hosts are numbered without gaps from 1, so the first empty one ends the list and
        // later entries are not looked at.
        if (r.host.empty())
            break;
        hosts.push_back(r);
    }
    return hosts;
}

void AddRecentHost(SettingsStore& store, const RemoteRequest& request)
{
    std::vector<RemoteRequest> hosts = LoadRecentHosts(store);
    // Removing an equal request first moves it to the front instead of listing it twice: adding C
    // to A, B, C gives C, A, B.
    hosts.erase(std::remove(hosts.begin(), hosts.end(), request), hosts.end());
    hosts.insert(hosts.begin(), request);
    // The list is newest first, so the cut drops the oldest.
    if (hosts.size() > size_t(kMaxRecentHosts))
        hosts.resize(size_t(kMaxRecentHosts));
    for (size_t i = 0; i < hosts.size(); ++i) {
        // Empty fields are written too; otherwise a host moving to this number would take over the
        // user or file of the one stored there before.
        for (size_t k = 0; k < std::size(kRecentKeys); ++k)
            store.WriteString(kRecentSection, kRecentKeys[k] + std::to_string(i + 1), *Field(hosts[i], k));
    }
    store.Sync();
}

} // namespace kv
