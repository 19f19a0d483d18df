#include "common/platform/settingsstore.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/destination.h"
#include "tracer/engine/tracersettings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QSettings>

namespace kv {
namespace {

// Each test uses its own application name, so stored values never leak between them.
std::string StoreName(const char* test) { return std::string("HoplarkTest") + test + std::to_string(::getpid()); }

void Wipe(const std::string& app)
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(app));
    s.clear();
    s.sync();
}

TEST(TracerSettings, MissingSectionGivesDefaults)
{
    const std::string app = StoreName("Defaults");
    Wipe(app);
    SettingsStore store(app);
    ProbeSettings s{1, 1, 1, 1};
    std::string format = "x";
    LoadTracerSettings(store, s, format);
    EXPECT_EQ(s.PacketSize, 32);
    EXPECT_EQ(s.Probes, 3);
    EXPECT_EQ(s.Timeout, 2000);
    EXPECT_EQ(s.MaxTTL, 32);
    EXPECT_EQ(format, kDefaultCopyFormat);
    Wipe(app);
}

TEST(TracerSettings, OutOfRangeValuesAreCorrectedAndRoundTrip)
{
    const std::string app = StoreName("Range");
    Wipe(app);
    {
        SettingsStore store(app);
        store.WriteInt("Option", "PacketSize", 2000);
        store.WriteInt("Option", "Probes", 0);
        store.WriteInt("Option", "Timeout", 100);
        store.WriteInt("Option", "MaxTTL", 255);
        store.WriteString("Option", "CopyFormat", "");
        store.Sync();
    }
    SettingsStore store(app);
    ProbeSettings s;
    std::string format = "x";
    LoadTracerSettings(store, s, format);
    EXPECT_EQ(s.PacketSize, 1024);
    EXPECT_EQ(s.Probes, 1);
    EXPECT_EQ(s.Timeout, 500);
    EXPECT_EQ(s.MaxTTL, 128);
    EXPECT_EQ(format, "") << "an empty copy format is kept";

    ProbeSettings changed{64, 5, 1500, 20};
    ASSERT_TRUE(SaveTracerSettings(store, changed, "%i\\n"));
    ASSERT_TRUE(store.Sync());
    SettingsStore again(app);
    ProbeSettings back;
    LoadTracerSettings(again, back, format);
    EXPECT_EQ(back.PacketSize, 64);
    EXPECT_EQ(back.Probes, 5);
    EXPECT_EQ(back.Timeout, 1500);
    EXPECT_EQ(back.MaxTTL, 20);
    EXPECT_EQ(format, "%i\\n");
    Wipe(app);
}

// The probes' traffic class lives in a section of its own, kept in range; the
// described section keeps exactly its keys.
TEST(TracerSettings, TheTrafficClassIsStoredApartAndKeptInRange)
{
    const std::string app = StoreName("Tos");
    const struct {
        int stored;
        int loaded;
    } cases[] = {{0, 0}, {32, 32}, {255, 255}, {256, 255}, {-1, 0}};
    for (const auto& c : cases) {
        Wipe(app);
        {
            SettingsStore store(app);
            store.WriteInt(kProbeSection, "Tos", c.stored);
            store.Sync();
        }
        SettingsStore store(app);
        ProbeSettings s;
        LoadProbeMarking(store, s);
        EXPECT_EQ(s.Tos, c.loaded) << c.stored;
    }
    Wipe(app);
    {
        SettingsStore store(app);
        ProbeSettings s;
        LoadProbeMarking(store, s);
        EXPECT_EQ(s.Tos, 0) << "the default";
        s.Tos = 184;
        ASSERT_TRUE(SaveTracerSettings(store, s, "%i"));
        ASSERT_TRUE(SaveProbeMarking(store, s));
        ASSERT_TRUE(store.Sync());
    }
    QSettings q(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(app));
    q.beginGroup("Option");
    EXPECT_EQ(q.childKeys(), (QStringList{"CopyFormat", "MaxTTL", "PacketSize", "Probes", "Timeout"}));
    q.endGroup();
    EXPECT_EQ(q.value("Probe/Tos").toInt(), 184);
    Wipe(app);
}

// The probes' protocol and port: a section of their own; an unknown name reads as
// ICMP and a port out of range as the protocol's default, and what is saved reads back.
TEST(TracerSettings, TheProtocolAndPortAreStoredApart)
{
    const std::string app = StoreName("Protocol");
    const struct {
        const char* name; // nullptr: not stored
        int port;         // -2: not stored
        ProbeProtocol protocol;
        int destinationPort;
    } cases[] = {
        {nullptr, -2, ProbeProtocol::Icmp, 0},     {"udp", -2, ProbeProtocol::Udp, 33434},
        {"tcp", 0, ProbeProtocol::Tcp, 80},        {"tcp", 443, ProbeProtocol::Tcp, 443},
        {"udp", 65535, ProbeProtocol::Udp, 65535}, {"udp", 65536, ProbeProtocol::Udp, 33434},
        {"udp", -1, ProbeProtocol::Udp, 33434},    {"UDP", 53, ProbeProtocol::Icmp, 0},
        {"sctp", 53, ProbeProtocol::Icmp, 0},      {"", -2, ProbeProtocol::Icmp, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(none)") + " " + std::to_string(c.port));
        Wipe(app);
        {
            SettingsStore store(app);
            if (c.name)
                store.WriteString(kProtocolSection, "Protocol", c.name);
            if (c.port != -2)
                store.WriteInt(kProtocolSection, "Port", c.port);
            store.Sync();
        }
        SettingsStore store(app);
        ProtocolSettings s{ProbeProtocol::Tcp, 7};
        LoadProtocolSettings(store, s);
        EXPECT_EQ(s.Protocol, c.protocol);
        EXPECT_EQ(s.DestinationPort(), c.destinationPort);
    }
    Wipe(app);
    {
        SettingsStore store(app);
        ASSERT_TRUE(SaveProtocolSettings(store, ProtocolSettings{ProbeProtocol::Tcp, 8443}));
        ASSERT_TRUE(store.Sync());
    }
    SettingsStore store(app);
    ProtocolSettings back;
    LoadProtocolSettings(store, back);
    EXPECT_EQ(back.Protocol, ProbeProtocol::Tcp);
    EXPECT_EQ(back.Port, 8443);
    QSettings q(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(app));
    EXPECT_EQ(q.value("Protocol/Protocol").toString(), "tcp");
    Wipe(app);
}

TEST(Destination, DottedAddresses)
{
    HostAddress a;
    ASSERT_TRUE(ResolveDestination("127.0.0.1", AddressChoice::Auto, a));
    EXPECT_FALSE(a.IsV6());
    EXPECT_EQ(a, HostAddress(inet_addr("127.0.0.1")));

    // The classic parse takes short forms too.
    ASSERT_TRUE(ResolveDestination("127.1", AddressChoice::Auto, a));
    EXPECT_EQ(a, HostAddress(inet_addr("127.0.0.1")));

    // The broadcast address is not taken by the dotted parse; the name lookup
    // still reads it as a number, without asking anyone. (Names are resolved in the
    // namespace tests, where lookups cannot leave the machine.)
    ASSERT_TRUE(ResolveDestination("255.255.255.255", AddressChoice::Auto, a));
    EXPECT_EQ(a, HostAddress(0xFFFFFFFFu));
    EXPECT_FALSE(ResolveDestination("", AddressChoice::Auto, a));
    EXPECT_TRUE(a.IsZero());
}

// Literals of either family, under each choice of family; names are resolved in the
// namespace tests, where lookups cannot leave the machine.
TEST(Destination, LiteralsAndTheChoiceOfFamily)
{
    const struct {
        const char* text;
        AddressChoice choice;
        const char* address; // null: not resolved
    } cases[] = {
        {"::1", AddressChoice::Auto, "::1"},
        {"[::1]", AddressChoice::Auto, "::1"},
        {"2001:DB8:0::1", AddressChoice::Auto, "2001:db8::1"},
        {"::1", AddressChoice::PreferV6, "::1"},
        {"::1", AddressChoice::OnlyV6, "::1"},
        {"::1", AddressChoice::OnlyV4, nullptr},
        {"127.0.0.1", AddressChoice::Auto, "127.0.0.1"},
        {"127.0.0.1", AddressChoice::PreferV6, "127.0.0.1"}, // a literal is taken as written
        {"127.0.0.1", AddressChoice::OnlyV4, "127.0.0.1"},
        {"127.0.0.1", AddressChoice::OnlyV6, nullptr},
        {"127.1", AddressChoice::Auto, "127.0.0.1"},
        {"", AddressChoice::Auto, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " choice " + std::to_string(int(c.choice)));
        HostAddress out(inet_addr("10.9.9.9"));
        const bool ok = ResolveDestination(c.text, c.choice, out);
        EXPECT_EQ(ok, c.address != nullptr);
        EXPECT_EQ(AddressText(out), c.address ? c.address : "0.0.0.0");
    }
}

// -4 and -6 override the stored Prefer IPv6 setting; without them it decides.
TEST(Destination, FamilyFromTheCommandLineAndTheSetting)
{
    const struct {
        int only;
        bool prefer;
        AddressChoice choice;
    } cases[] = {
        {0, false, AddressChoice::Auto},  {0, true, AddressChoice::PreferV6}, {4, false, AddressChoice::OnlyV4},
        {4, true, AddressChoice::OnlyV4}, {6, false, AddressChoice::OnlyV6},  {6, true, AddressChoice::OnlyV6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseFamily(c.only, c.prefer), c.choice) << c.only << " prefer " << c.prefer;
}

// What is resolved at once and what goes to a name lookup.
TEST(Destination, LiteralsAgainstNames)
{
    const struct {
        const char* text;
        bool literal;
    } cases[] = {
        {"", true},
        {"127.0.0.1", true},
        {"127.1", true},
        {"::1", true},
        {"[2001:db8::1]", true},
        {"host.test", false},
        {"255.255.255.255", false}, // inet_addr's quirk
        {"2001:db8::zz", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAddressLiteral(c.text), c.literal) << c.text;
}

// A text that cannot be a host name says why it did not resolve; a name does not.
TEST(Destination, CannotResolveTellsAMistypedAddress)
{
    const struct {
        const char* text;
        const char* said;
    } cases[] = {
        {"2001:db8::zz", "Cannot resolve: 2001:db8::zz - not a valid address"},
        {"[fe80::1", "Cannot resolve: [fe80::1 - not a valid address"},
        {"fe80::1%eth0", "Cannot resolve: fe80::1%eth0 - not a valid address"},
        {"nosuch.test", "Cannot resolve: nosuch.test"},
        {"", "Cannot resolve: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CannotResolveText(c.text), c.said) << c.text;
}

} // namespace
} // namespace kv
