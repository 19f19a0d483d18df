// A watch sees every connection that lived, however briefly, over IPv4 and over
// IPv6: inside a namespace of the test's own, a loop opens and closes a connection every 50 ms while
// `portlume --watch --interval 1` runs, and every connection of the loop's own
// record has its "+" and its "-" line, with no key new twice while alive.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

// One family's loop: the address as the client dials it and as rows show it.
struct Family {
    const char* name;
    const char* address;
    const char* shown; // "127.0.0.1" or "[::1]"
};

void FastLoopHasItsBirthAndEndLines(const Family& family)
{
    const bool v6 = std::string(family.address).find(':') != std::string::npos;
    const auto Key = [&](uint16_t lp, uint16_t rp) {
        return "TCP " + std::string(family.shown) + ":" + std::to_string(lp) + " " + family.shown + ":" +
               std::to_string(rp) + " ";
    };
    const std::string listening =
        "TCP " + std::string(family.shown) + ":5100 " + (v6 ? "[::]:0" : "0.0.0.0:0") + " LISTEN";

    KV_REQUIRE_ROOT();
    NetNamespace ns("kvended");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    // No TIME_WAIT remnants: a connection a reading saw alive would otherwise keep
    // its row, and its "-" line, for the minute TIME_WAIT lasts.
    ns.RunOk("sysctl -qw net.ipv4.tcp_max_tw_buckets=0");
    const std::string log = ::testing::TempDir() + "/" + UniqueName("ended") + ".log";
    Sockets s;
    const int l = v6 ? Listener6(s, family.address, 5100, true) : Listener(s, family.address, 5100);
    Child watch({BuiltProgram("portlume"), "--watch", "--interval", "1", "--numeric", "--quiet", "--log", log});
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(WaitForFile(log, [&] { return ReadFile(log).find(listening) != std::string::npos; })) << ReadFile(log);

    // The load: a connection every 50 ms for 5 s, each closed at once from both
    // ends. The pause paces the load; nothing waits on it.
    std::vector<uint16_t> ports;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        auto [c, a, port] = ConnectTo(s, l, family.address, 5100);
        ports.push_back(port);
        CloseNow(s, c);
        CloseNow(s, a);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(ports.size(), 50u);

    // Every connection of the record, both of its sockets, born and ended.
    const auto complete = [&] {
        const std::string text = ReadFile(log);
        for (uint16_t p : ports)
            for (const std::string& key : {Key(p, 5100), Key(5100, p)})
                if (text.find("+ " + key) == std::string::npos || text.find("- " + key) == std::string::npos)
                    return false;
        return true;
    };
    if (!WaitForFile(log, complete, 15000)) {
        std::string missing, notes;
        const std::string text = ReadFile(log);
        for (uint16_t p : ports)
            for (const std::string& key : {Key(p, 5100), Key(5100, p)})
                for (const char* mark : {"+ ", "- "})
                    if (text.find(mark + key) == std::string::npos)
                        missing += std::string(mark) + key + "\n";
        for (const std::string& m : LogMessages(log))
            if (m.rfind("# ", 0) == 0)
                notes += m + "\n";
        ADD_FAILURE() << "missing lines:\n" << missing << notes;
    }
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);

    std::map<std::string, int> alive; // key -> "+" lines without their "-" yet
    int births = 0;
    for (const std::string& m : LogMessages(log)) {
        if (m.size() < 6 || (m[0] != '+' && m[0] != '-') || m.compare(2, 4, "TCP ") != 0)
            continue;
        const std::string key = m.substr(2, m.rfind(' ') - 2); // without the state
        if (m[0] == '+') {
            ++births;
            EXPECT_EQ(alive[key]++, 0) << "new twice while alive: " << m;
        } else {
            EXPECT_EQ(alive[key]--, 1) << "ended without being new: " << m;
        }
    }
    EXPECT_GE(births, int(ports.size()) * 2);
    std::remove(log.c_str());
}

} // namespace

TEST(EndedWatch, EveryConnectionOfAFastLoopHasItsBirthAndEndLines)
{
    FastLoopHasItsBirthAndEndLines({"ipv4", "127.0.0.1", "127.0.0.1"});
}

TEST(EndedWatch, EveryConnectionOfAFastIpv6LoopHasItsBirthAndEndLines)
{
    FastLoopHasItsBirthAndEndLines({"ipv6", "::1", "[::1]"});
}
