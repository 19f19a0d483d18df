// Addresses, endpoints and socket keys of either family as keys: their order, hashes
// and texts, the addresses a user types, and the round trip through socket addresses.
#include "common/hostaddress.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

using namespace kv;

namespace {

// A text that does not parse fails the running test but does not stop it, since EXPECT_TRUE is not
// fatal; the caller then carries on with whatever the address holds.
HostAddress Addr(const char* text)
{
    HostAddress a;
    EXPECT_TRUE(ParseAddress(text, a)) << text;
    return a;
}

TEST(HostAddress, ParsesEitherFamilyAndRefusesTheRest)
{
    // The columns v6 and shown count only where ok is true. The shown text can differ from the
    // input: "[2001:db8::1]" comes back without its brackets.
    const struct {
        const char* text;
        bool ok;
        bool v6;
        const char* shown;
    } cases[] = {
        {"10.0.0.1", true, false, "10.0.0.1"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"::1", true, true, "::1"},
        {"[2001:db8::1]", true, true, "2001:db8::1"},
        {"::ffff:10.0.0.1", true, true, "::ffff:10.0.0.1"},
        {"10.0.0", false, false, ""},
        {"10.0.0.256", false, false, ""},
        {"fe80::1%eth0", false, false, ""},
        {"", false, false, ""},
        {"host.example", false, false, ""},
    };
    for (const auto& c : cases) {
        // Starts from an address that no row contains, so a refused parse that cleared or partly
        // wrote its output would show up in the comparison below.
        HostAddress a = HostAddress(inet_addr("192.0.2.7"));
        EXPECT_EQ(ParseAddress(c.text, a), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(a, HostAddress(inet_addr("192.0.2.7"))) << "unchanged: " << c.text;
            continue;
        }
        EXPECT_EQ(a.IsV6(), c.v6) << c.text;
        EXPECT_EQ(AddressText(a), c.shown);
    }
}

TEST(HostAddress, OrdersByFamilyThenBytesAndHashesApart)
{
    // Each strictly below the next: IPv4 first, then by the bytes in network order
    // (the word in host order would put 255.0.0.0 before 10.0.0.1 on this host).
    const std::vector<HostAddress> sorted = {Addr("0.0.0.0"),  Addr("9.0.0.1"),   Addr("10.0.0.1"),
                                             Addr("10.0.0.2"), Addr("255.0.0.0"), Addr("::"),
                                             Addr("::1"),      Addr("a00:1::"),   Addr("ff02::1")};
    // Every ordered pair is compared, each address with itself too, so both directions of < are
    // checked and no address may be less than itself.
    for (size_t i = 0; i < sorted.size(); ++i)
        for (size_t j = 0; j < sorted.size(); ++j) {
            EXPECT_EQ(sorted[i] < sorted[j], i < j) << AddressText(sorted[i]) << " " << AddressText(sorted[j]);
            EXPECT_EQ(sorted[i] == sorted[j], i == j);
        }
    std::unordered_set<HostAddress> set(sorted.begin(), sorted.end());
    EXPECT_EQ(set.size(), sorted.size());
    EXPECT_EQ(set.count(Addr("a00:1::")), 1u);
    EXPECT_EQ(set.count(Addr("10.0.0.3")), 0u);
}

TEST(Endpoint, TextsOrderAndSocketAddresses)
{
    const Endpoint v4{Addr("10.0.0.1"), 80};
    const Endpoint v6{Addr("2001:db8::1"), 443};
    EXPECT_EQ(EndpointText(v4), "10.0.0.1:80");
    EXPECT_EQ(EndpointText(v6), "[2001:db8::1]:443");
    EXPECT_EQ(EndpointText(Endpoint{}), "0.0.0.0:0");

    // The address orders first, then the port.
    EXPECT_LT((Endpoint{Addr("10.0.0.1"), 9000}), (Endpoint{Addr("10.0.0.2"), 1}));
    EXPECT_LT((Endpoint{Addr("10.0.0.1"), 1}), (Endpoint{Addr("10.0.0.1"), 2}));
    EXPECT_NE(v4, (Endpoint{v4.address, 81}));
    EXPECT_NE(HashEndpoint(v4), HashEndpoint(Endpoint{v4.address, 81}));

    // The third endpoint is a v4-mapped address with the highest port; it has to come back as IPv6
    // and not be turned into plain IPv4.
    for (const Endpoint& e : {v4, v6, Endpoint{Addr("::ffff:127.0.0.1"), 65535}}) {
        // The IPv6 structure is the larger of the two, so it has room for either family; the
        // returned length tells how much of it is in use.
        sockaddr_in6 storage{};
        const socklen_t length = ToSocketAddress(e, storage);
        EXPECT_EQ(length, e.address.IsV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        sockaddr_storage from{};
        std::memcpy(&from, &storage, length);
        Endpoint back;
        ASSERT_TRUE(FromSocketAddress(from, length, back)) << EndpointText(e);
        EXPECT_EQ(back, e);
        EXPECT_FALSE(FromSocketAddress(from, length - 1, back)) << "a short address is refused";
    }
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    // Holds a real endpoint beforehand, so that a refused call which still wrote to its output
    // would be noticed.
    Endpoint untouched = v4;
    EXPECT_FALSE(FromSocketAddress(unix, sizeof unix, untouched));
    EXPECT_EQ(untouched, v4);
}

TEST(SocketKey, TellsSocketsApartByEveryPart)
{
    const SocketKey key{IPPROTO_TCP, {Addr("10.0.0.1"), 80}, {Addr("10.0.0.2"), 1234}};
    EXPECT_EQ(SocketKeyText(key), "tcp 10.0.0.1:80 10.0.0.2:1234");
    EXPECT_EQ(SocketKeyText(SocketKey{IPPROTO_UDP, {Addr("::1"), 53}, {Addr("::"), 0}}), "udp [::1]:53 [::]:0");
    EXPECT_EQ(SocketKeyText(SocketKey{132, {}, {}}), "132 0.0.0.0:0 0.0.0.0:0");

    // Every change of one part makes another key, and the swapped endpoints too.
    std::vector<SocketKey> keys = {key};
    // Each variant begins again from key, so changes do not add up and a part left out of a
    // comparison would make two keys equal.
    SocketKey k = key;
    k.protocol = IPPROTO_UDP;
    keys.push_back(k);
    k = key;
    k.local.port = 81;
    keys.push_back(k);
    k = key;
    k.remote.address = Addr("10.0.0.3");
    keys.push_back(k);
    k = key;
    std::swap(k.local, k.remote);
    keys.push_back(k);
    k = key;
    // The same IPv4 address in its v4-mapped form: a socket of the other family must not share the
    // key.
    k.local.address = HostAddress::V6(Addr("::ffff:10.0.0.1").bytes);
    keys.push_back(k);

    std::unordered_set<SocketKey> hashed(keys.begin(), keys.end());
    std::set<SocketKey> ordered(keys.begin(), keys.end());
    EXPECT_EQ(hashed.size(), keys.size());
    EXPECT_EQ(ordered.size(), keys.size());
    // The raw hashes are gathered separately because an unordered_set of keys still keeps
    // colliding keys apart through ==, and so would hide a collision.
    std::unordered_set<size_t> hashes;
    for (const SocketKey& each : keys)
        hashes.insert(HashSocketKey(each));
    EXPECT_EQ(hashes.size(), keys.size()) << "no two of these few keys share a hash";
    EXPECT_EQ(hashed.count(key), 1u);
    // An ordered set treats two keys as the same when neither is less, so < and == must agree or
    // the two kinds of set would hold different keys.
    for (const SocketKey& a : keys)
        for (const SocketKey& b : keys)
            EXPECT_EQ(a == b, !(a < b) && !(b < a)) << SocketKeyText(a) << " " << SocketKeyText(b);
}

} // namespace
