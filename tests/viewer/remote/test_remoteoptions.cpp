// Naming another host: the host and port, the secret files (private to the user,
// as ssh asks of a key), the checks of a request, and the recent hosts, which keep
// names and options but never a secret.
#include "common/platform/settingsstore.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "viewer/remote/remoteoptions.h"
#include "common/platform/secretfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

// Requests in the tables below name only the fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace kvtest;

namespace {

// These tests drive the remote-host code from the outside: a text split into host and port, the
// reading of a secret file, the check that turns a request into an SNMP target, and the list of
// recent hosts. Requests carry file paths, not secrets; the target gets the secret when the file
// is read. The helper here writes such a file with an exact mode and returns its path, which the
// calling test removes.
std::string SecretFile(const std::string& text, mode_t mode)
{
    const std::string path = ::testing::TempDir() + "/" + UniqueName("secret");
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode changes. With the mode set first, 0400 would stop an ordinary user from writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

} // namespace

TEST(RemoteOptions, HostAndPort)
{
    // Without a port, 161 is used. An unbracketed text with several colons is wholly a host, so
    // fd00::1 is not read as port 1; brackets are needed to add one. 65536 is one more than
    // uint16_t holds.
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"router.example", true, "router.example", 161},
        {"10.0.0.1:1161", true, "10.0.0.1", 1161},
        {"[fd00::1]:162", true, "fd00::1", 162},
        {"fd00::1", true, "fd00::1", 161},
        {"10.0.0.1:", false, "", 0},
        {":161", false, "", 0},
        {"10.0.0.1:0", false, "", 0},
        {"10.0.0.1:65536", false, "", 0},
        {"10.0.0.1:16x", false, "", 0},
        {"[fd00::1", false, "", 0},
        {"host/x:161", false, "", 0},
        {"tcp:host", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, why;
        uint16_t port = 0;
        ASSERT_EQ(kv::ParseHostPort(c.text, host, port, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // A refusal must come with a reason; host and port are not looked at then.
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(RemoteOptions, ASecretFileOpenToOthersIsRefusedWithTheWayToMendIt)
{
    struct Case {
        // One permission bit for group or others is enough to refuse, while the owner's write bit
        // does not matter.
        mode_t mode;
        bool ok;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0644, false}, {0660, false}};
    for (const Case& c : cases) {
        // The trace shows the mode in decimal: 0640 appears as 416.
        SCOPED_TRACE(c.mode);
        // Both line endings must be stripped, and the last newline must not yield a third, empty
        // line.
        const std::string path = SecretFile("first line\r\nsecond\n", c.mode);
        std::vector<std::string> lines;
        std::string why;
        EXPECT_EQ(kv::ReadSecretFile(path, lines, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second"}));
        } else {
            EXPECT_NE(why.find("chmod 600 " + path), std::string::npos) << why;
            EXPECT_TRUE(lines.empty());
        }
        std::remove(path.c_str());
    }
    std::vector<std::string> lines;
    std::string why;
    EXPECT_FALSE(kv::ReadSecretFile("/nonexistent/secret", lines, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    EXPECT_FALSE(kv::ReadSecretFile(::testing::TempDir(), lines, why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    // The mode is a good one, so only the missing content can cause the refusal.
    const std::string empty = SecretFile("", 0600);
    EXPECT_FALSE(kv::ReadSecretFile(empty, lines, why));
    EXPECT_NE(why.find("is empty"), std::string::npos) << why;
    std::remove(empty.c_str());
    // Only root may give a file away. The mode stays 0600, so the refusal rests on the owner
    // alone, though root could read the file.
    if (::geteuid() == 0) {
        const std::string others = SecretFile("x\n", 0600);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(kv::ReadSecretFile(others, lines, why));
        EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
        std::remove(others.c_str());
    }
}

TEST(RemoteOptions, RequestsAreCheckedAndTheirSecretsComeFromTheirFiles)
{
    const std::string community = SecretFile("c0mmunity\n", 0600);
    const std::string auth = SecretFile("auth-passphrase\npriv-passphrase\n", 0600);
    const std::string authOnly = SecretFile("only-passphrase\n", 0600);
    struct Case {
        // Filled by position: host, version, community file, user, passphrase file, security
        // level, authentication protocol, privacy protocol.
        kv::RemoteRequest request;
        const char* complaint; // null: accepted
        // True when the request itself is at fault, false when its secret file cannot be read;
        // compared only for refused requests.
        bool usage;
    } cases[] = {
        {{"h", "", community}, nullptr, false},
        {{"h", "1", community}, nullptr, false},
        {{"h", "", "", "ops", auth}, nullptr, false},
        {{"h", "3", "", "ops", "", "noAuthNoPriv"}, nullptr, false},
        {{"h"}, "needs the community from a file", true},
        {{"h", "2c", community, "ops"}, "go with SNMP version 3", true},
        {{"h", "3", community, "ops", auth}, "a community file goes with", true},
        {{"h", "3", "", "", auth}, "needs a user", true},
        {{"h", "3", "", "ops"}, "needs the passphrases from a file", true},
        {{"h", "4", community}, "unknown SNMP version 4", true},
        {{"h", "3", "", "ops", auth, "authAndMore"}, "unknown security level", true},
        {{"h", "3", "", "ops", auth, "", "CRC32"}, "unknown authentication protocol", true},
        {{"h", "3", "", "ops", auth, "", "", "ROT13"}, "unknown privacy protocol", true},
        {{"h:0", "", community}, "port must be", true},
        {{"h", "", "/nonexistent/community"}, "cannot read the secret file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.Summary() + " " + c.request.communityFile + " " + c.request.authFile);
        kv::SnmpTarget t;
        std::string why;
        bool usage = false;
        const bool ok = kv::MakeSnmpTarget(c.request, kv::RemoteSettings{}, t, why, &usage);
        ASSERT_EQ(ok, c.complaint == nullptr) << why;
        if (!ok) {
            EXPECT_NE(why.find(c.complaint), std::string::npos) << why;
            EXPECT_EQ(usage, c.usage);
        }
    }
    kv::SnmpTarget t;
    std::string why;
    kv::RemoteSettings settings;
    settings.timeoutMs = 700;
    settings.retries = 3;
    settings.deadlineSec = 9;
    // No version is given: the user alone selects version 3, and the passphrase file without a
    // level gives AuthPriv.
    ASSERT_TRUE(kv::MakeSnmpTarget({"h:1161", "", "", "ops", auth}, settings, t, why)) << why;
    EXPECT_EQ(t.version, kv::SnmpTarget::Version::V3);
    EXPECT_EQ(t.level, kv::SnmpTarget::Level::AuthPriv); // the default
    EXPECT_EQ(t.authPassphrase, "auth-passphrase");
    EXPECT_EQ(t.privPassphrase, "priv-passphrase");
    EXPECT_EQ(t.Address(), "h:1161");
    EXPECT_EQ(t.timeoutMs, 700);
    EXPECT_EQ(t.retries, 3);
    // The setting is in seconds, the target in milliseconds: 9 becomes 9000.
    EXPECT_EQ(t.deadlineMs, 9000);
    // The target is reused and still holds priv-passphrase, so the single line must overwrite it.
    ASSERT_TRUE(kv::MakeSnmpTarget({"h", "3", "", "ops", authOnly}, settings, t, why)) << why;
    EXPECT_EQ(t.privPassphrase, "only-passphrase"); // one line serves both
    ASSERT_TRUE(kv::MakeSnmpTarget({"h", "", community}, settings, t, why)) << why;
    EXPECT_EQ(t.community, "c0mmunity");
    for (const std::string& p : {community, auth, authOnly})
        std::remove(p.c_str());
}

TEST(RemoteOptions, RecentHostsKeepNamesAndOptionsMostRecentFirstWithoutSecrets)
{
    const std::string config = ::testing::TempDir() + "/" + UniqueName("cfg");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string community = SecretFile("s3cret-community\n", 0600);
    {
        // The inner scope ends the store before the environment variable is unset.
        kv::SettingsStore store("PortlumeRecentTest");
        // Two more than fit, so the oldest drop out. With a limit of 10, host0 to host11 are added
        // and host11 down to host2 remain.
        for (int i = 0; i < kv::kMaxRecentHosts + 2; ++i)
            kv::AddRecentHost(store, {"host" + std::to_string(i), "", community});
        kv::AddRecentHost(store, {"host5", "", community}); // again: moves to the top
        kv::AddRecentHost(store, {"r1:1161", "3", "", "ops", "/home/ops/.snmp-auth", "authNoPriv", "SHA-256"});
        const std::vector<kv::RemoteRequest> hosts = kv::LoadRecentHosts(store);
        ASSERT_EQ(hosts.size(), size_t(kv::kMaxRecentHosts));
        EXPECT_EQ(hosts[0],
                  (kv::RemoteRequest{"r1:1161", "3", "", "ops", "/home/ops/.snmp-auth", "authNoPriv", "SHA-256"}));
        EXPECT_EQ(hosts[1].host, "host5");
        // After host5 moves up and r1 pushes out host2, the order is r1, host5, host11, host10 and
        // so on down to host3.
        EXPECT_EQ(hosts[2].host, "host11");
        EXPECT_EQ(std::count_if(hosts.begin(), hosts.end(), [](auto& h) { return h.host == "host5"; }), 1);
        EXPECT_EQ(hosts[1].communityFile, community);
        kv::SnmpTarget t;
        std::string why;
        // A stored entry is enough to connect again, because the secret is read afresh from the
        // file it names.
        ASSERT_TRUE(kv::MakeSnmpTarget(hosts[1], kv::RemoteSettings{}, t, why)) << why;
        const std::string file = store.FileName();
        // Pending changes must reach the disk before the file is searched.
        store.Sync();
        EXPECT_EQ(ReadFile(file).find("s3cret-community"), std::string::npos) << ReadFile(file);
        // Shows that the list really is in this file; otherwise the search for the secret would
        // also pass on an empty one.
        EXPECT_NE(ReadFile(file).find("host5"), std::string::npos);
    }
    std::remove(community.c_str());
    ::unsetenv("XDG_CONFIG_HOME");
}
