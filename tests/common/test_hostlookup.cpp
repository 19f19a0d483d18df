// The real reverse lookup service: host-name checks, delivery on the owner's thread,
// cancel semantics, a bounded thread count, and the resolver against hosts files
// inside network namespaces (no query leaves the namespace's loopback).
#include "common/hostlookup.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <filesystem>
#include <dirent.h>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>

using namespace kv;

namespace {

TEST(IsValidHostName, Table)
{
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"localhost", true},
        {"gw-1.example.org", true},
        {"_srv.host_1.example", true},
        {"10.0.0.1", true},
        {"A.B", true},
        {name253, true},
        {name253 + "d", false}, // 254 characters
        {"", false},
        {".", false},
        {"host.", false},
        {".host", false},
        {"a..b", false},
        {"-lead.example", false},
        {"ok.-lead", false},
        {"tab\there", false},
        {"line\nbreak", false},
        {"esc\x1b[31mred", false},
        {"ctl\x01", false},
        {"$(reboot)", false},
        {"sp ace", false},
        {"semi;colon", false},
        {"caf\xc3\xa9", false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidHostName(c.name), c.valid) << '"' << c.name << '"';
}

// The name /etc/hosts gives 127.0.0.1 when the hosts file is consulted before DNS, so
// that looking it up sends no query anywhere; empty otherwise.
std::string LoopbackNameFromHostsFile()
{
    std::ifstream nss("/etc/nsswitch.conf");
    std::string line;
    bool filesFirst = false;
    while (std::getline(nss, line)) {
        std::istringstream in(line);
        std::string key, first;
        if (in >> key >> first && key == "hosts:")
            filesFirst = first == "files";
    }
    if (!filesFirst)
        return {};
    std::ifstream hosts("/etc/hosts");
    while (std::getline(hosts, line)) {
        std::istringstream in(line.substr(0, line.find('#')));
        std::string address, name;
        if (in >> address >> name && address == "127.0.0.1")
            return name;
    }
    return {};
}

#define REQUIRE_LOOPBACK_IN_HOSTS(name)                                                                                \
    const std::string name = LoopbackNameFromHostsFile();                                                              \
    if (name.empty())                                                                                                  \
    GTEST_SKIP() << "/etc/hosts does not answer 127.0.0.1 before DNS; a lookup would leave the "                       \
                    "machine"

// A hosts file that does not exist: the service's own hosts reading finds nothing, so
// the lookups below go through the workers and the C library (which reads /etc/hosts).
const char kThroughWorkers[] = "/nonexistent/kv-hosts";

struct Completion {
    int tag; // which Start
    HostAnswer answer;
    bool onOwnerThread;
};

class Owner : public QObject {
public:
    HostAnswerHandler Handler(int tag)
    {
        return [this, tag](const HostAnswer& a) {
            completions.push_back({tag, a, QThread::currentThread() == thread()});
            if (m_waiting && completions.size() >= m_wanted)
                m_waiting->quit();
        };
    }
    // Runs the event loop until count completions arrived, at most 30 s.
    void WaitFor(size_t count)
    {
        if (completions.size() >= count)
            return;
        QEventLoop loop;
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        m_wanted = count;
        m_waiting = &loop;
        loop.exec();
        m_waiting = nullptr;
    }
    std::vector<Completion> completions;

private:
    QEventLoop* m_waiting = nullptr;
    size_t m_wanted = 0;
};

// Threads of this process that are lookup workers (named so by the service).
int LookupThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == "kv-hostlookup";
        }
        closedir(d);
    }
    return n;
}

} // namespace

TEST(AsyncHostLookup, LoopbackResolvesToItsHostsNameOnTheOwnersThread)
{
    REQUIRE_LOOPBACK_IN_HOSTS(expected);
    AsyncHostLookup lookups(AsyncHostLookup::kDefaultWorkers, 500, kThroughWorkers);
    Owner owner;
    const uintptr_t h = lookups.Start(&owner, inet_addr("127.0.0.1"), owner.Handler(1));
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(lookups.WaitForFinished(1, 10000));
    EXPECT_TRUE(owner.completions.empty()) << "nothing is handed over before the event loop runs";
    owner.WaitFor(1);
    ASSERT_EQ(owner.completions.size(), 1u);
    EXPECT_EQ(owner.completions[0].tag, 1);
    EXPECT_EQ(owner.completions[0].answer.address, inet_addr("127.0.0.1"));
    EXPECT_EQ(owner.completions[0].answer.error, 0);
    EXPECT_EQ(owner.completions[0].answer.name, expected);
    EXPECT_TRUE(owner.completions[0].onOwnerThread);
}

// One worker takes the lookups in the order they were started and answers are handed
// over in the order they finished, so once a later lookup's answer is in, every
// earlier one has been delivered or dropped: the checks below need no pause.
TEST(AsyncHostLookup, CancelledLookupIsNeverDeliveredEvenWhenAlreadyFinished)
{
    REQUIRE_LOOPBACK_IN_HOSTS(expected);
    AsyncHostLookup lookups(1, 500, kThroughWorkers);
    Owner owner;
    const uintptr_t early = lookups.Start(&owner, inet_addr("127.0.0.1"), owner.Handler(1));
    lookups.Cancel(early);
    const uintptr_t late = lookups.Start(&owner, inet_addr("127.0.0.1"), owner.Handler(2));
    // The worker has finished and handed the answer over, the loop has not run yet.
    ASSERT_TRUE(lookups.WaitForFinished(1, 30000));
    lookups.Cancel(late);
    const uintptr_t h = lookups.Start(&owner, inet_addr("127.0.0.1"), owner.Handler(3));
    EXPECT_NE(early, late);
    EXPECT_NE(late, h);
    owner.WaitFor(1);
    ASSERT_EQ(owner.completions.size(), 1u);
    EXPECT_EQ(owner.completions[0].tag, 3);
    lookups.Cancel(h);       // finished: ignored
    lookups.Cancel(9999999); // unknown: ignored
}

TEST(AsyncHostLookup, OwnerGoneWithoutCancellingGetsNothing)
{
    REQUIRE_LOOPBACK_IN_HOSTS(expected);
    AsyncHostLookup lookups(1, 500, kThroughWorkers);
    bool called = false;
    auto* gone = new Owner;
    Owner stays;
    ASSERT_NE(lookups.Start(gone, inet_addr("127.0.0.1"), [&called](const HostAnswer&) { called = true; }), 0u);
    ASSERT_NE(lookups.Start(&stays, inet_addr("127.0.0.1"), stays.Handler(1)), 0u);
    ASSERT_TRUE(lookups.WaitForFinished(2, 30000)); // both finished and waiting for the event loop
    delete gone;
    stays.WaitFor(1); // handed over after the first, as the single worker finished them
    ASSERT_EQ(stays.completions.size(), 1u);
    EXPECT_FALSE(called);
}

TEST(AsyncHostLookup, OwnerOnAnotherThreadIsRefused)
{
    // Answers reach contexts through the service thread's descriptor only; a context
    // elsewhere could be handed its answer only through an unordered queued call.
    AsyncHostLookup lookups;
    QThread elsewhere;
    Owner owner;
    owner.moveToThread(&elsewhere);
    EXPECT_EQ(lookups.Start(&owner, inet_addr("127.0.0.1"), owner.Handler(1)), 0u);
}

TEST(AsyncHostLookup, ManyLookupsInFlightUseABoundedPool)
{
    REQUIRE_LOOPBACK_IN_HOSTS(expected);
    int peak = 0;
    {
        AsyncHostLookup lookups(AsyncHostLookup::kDefaultWorkers, 500, kThroughWorkers);
        Owner owner;
        constexpr int kLookups = 200;
        for (int i = 0; i < kLookups; ++i) {
            ASSERT_NE(lookups.Start(&owner, inet_addr("127.0.0.1"), owner.Handler(i)), 0u);
            peak = std::max(peak, LookupThreadCount());
        }
        owner.WaitFor(kLookups);
        peak = std::max(peak, LookupThreadCount()); // idle workers stay until the service goes
        ASSERT_EQ(owner.completions.size(), size_t(kLookups));
        std::vector<bool> seen(kLookups);
        for (const Completion& c : owner.completions) {
            EXPECT_EQ(c.answer.name, expected);
            seen[size_t(c.tag)] = true;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kLookups) << "each lookup answered once";
    }
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 4);
}

TEST(AsyncHostLookup, StartsNothingWithoutContextOrHandler)
{
    AsyncHostLookup lookups;
    Owner owner;
    EXPECT_EQ(lookups.Start(nullptr, inet_addr("127.0.0.1"), owner.Handler(1)), 0u);
    EXPECT_EQ(lookups.Start(&owner, inet_addr("127.0.0.1"), HostAnswerHandler()), 0u);
}

// The service's own reading of a hosts file: the C library's rules (first line of an
// address wins, blanks and tabs separate, "#" comments), re-read when the file
// changes, nothing from a file that is not a regular one. Its answers come without a
// worker, a v4-mapped address is answered as its IPv4 address, and names that are no
// host names are refused as the C library's are.
TEST(AsyncHostLookup, TheHostsFileAnswersFirstAndAtOnce)
{
    const std::string dir = "/tmp/" + kvtest::UniqueName("kvhosts");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/hosts";
    std::ofstream(path) << "# a comment line\n"
                           "10.77.1.1\tgw.lab.example gw # the official name first\n"
                           "10.77.1.1 second.lab.example\n"
                           "  10.77.1.2   spaced.lab.example\n"
                           "10.77.1.3 bad\x1bname\n"
                           "10.77.1.4\n"
                           "10.77.1.999 not.an.address\n"
                           "fd00:77::1 six.lab.example\n"
                           "#10.77.1.5 commented.out\n";
    struct Case {
        const char* address;
        bool atOnce;
        int error;
        const char* name;
    };
    const Case cases[] = {
        {"10.77.1.1", true, 0, "gw.lab.example"},
        {"10.77.1.2", true, 0, "spaced.lab.example"},
        {"10.77.1.3", true, kLookupBadName, ""},
        {"::ffff:10.77.1.1", true, 0, "gw.lab.example"},
        {"fd00:77::1", true, 0, "six.lab.example"},
        {"10.77.1.4", false, 0, ""},
        {"10.77.1.5", false, 0, ""},
        {"::ffff:10.77.1.5", false, 0, ""},
    };
    {
        const int workersBefore = LookupThreadCount(); // those of earlier services may still be ending
        AsyncHostLookup lookups(1, 500, path);
        Owner owner;
        int tag = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.address);
            HostAddress asked;
            ASSERT_TRUE(ParseAddress(c.address, asked));
            EXPECT_EQ(lookups.AnswersAtOnce(asked), c.atOnce);
            if (!c.atOnce)
                continue; // would ask a name server
            ASSERT_NE(lookups.Start(&owner, asked, owner.Handler(tag)), 0u);
            owner.WaitFor(size_t(++tag));
            const HostAnswer& got = owner.completions.back().answer;
            EXPECT_EQ(got.error, c.error);
            EXPECT_EQ(got.name, c.name);
            EXPECT_EQ(got.address, asked) << "the answer carries the address as asked";
            EXPECT_EQ(AddressText(got.address), c.address);
        }
        EXPECT_LE(LookupThreadCount(), workersBefore) << "no worker was needed";

        // A changed file is read again; a FIFO in its place gives nothing and is not waited on.
        std::ofstream(path) << "10.77.1.5 new.lab.example\n";
        const HostAddress five(inet_addr("10.77.1.5"));
        EXPECT_TRUE(lookups.AnswersAtOnce(five));
        ASSERT_EQ(std::remove(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        EXPECT_FALSE(lookups.AnswersAtOnce(five));
    }
    std::filesystem::remove_all(dir);
}

// The resolver over the real service, in a namespace whose hosts file lists hostile
// names and whose resolv.conf points at its own loopback, where nothing answers.
TEST(NameResolverInNamespace, HostsFileNamesAndFailures)
{
    KV_REQUIRE_ROOT();
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
    const struct {
        const char* address;
        std::string hostsName; // empty: not listed
        int error;             // 0 success, -1 any non-zero code other than a bad name
        std::string name;      // expected on success
    } cases[] = {
        {"10.77.0.1", "gw.lab.example", 0, "gw.lab.example"},
        {"10.77.0.2", name253, 0, name253},
        {"10.77.0.3", "tab\tafter", 0, "tab"}, // a tab ends the name in a hosts file
        {"10.77.0.4", "ctl\x01name", kLookupBadName, ""},
        {"10.77.0.5", "x\x1b[2Jclear", kLookupBadName, ""},
        {"10.77.0.6", "$(reboot)", kLookupBadName, ""},
        {"10.77.0.7", "-lead.example", kLookupBadName, ""},
        {"10.77.0.8", name253 + "d", kLookupBadName, ""},
        {"10.77.0.9", ".", kLookupBadName, ""},
        {"10.77.0.99", "", -1, ""},
        // IPv6 addresses through the same service and resolver.
        {"fd00:77::1", "six.lab.example", 0, "six.lab.example"},
        {"fd00:77::2", "bad\x1bname", kLookupBadName, ""},
        {"fd00:77::99", "", -1, ""},
        // A v4-mapped address (an IPv4 peer of an IPv6 socket) has its IPv4 address's name.
        {"::ffff:10.77.0.1", "", 0, "gw.lab.example"},
        {"::ffff:10.77.0.99", "", -1, ""},
    };
    kvtest::NetNamespace ns("kvres");
    std::string hosts, args;
    for (const auto& c : cases) {
        if (!c.hostsName.empty())
            hosts += std::string(c.address) + " " + c.hostsName + "\n";
        args += std::string(" ") + c.address;
    }
    ns.WriteEtcFile("hosts", hosts);
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // Only the loopback exists in there, so no query can leave the machine.
    const std::string links = ns.RunOk("ip -o link show");
    ASSERT_EQ(std::count(links.begin(), links.end(), '\n'), 1) << links;
    ASSERT_NE(links.find(": lo:"), std::string::npos) << links;

    const kvtest::CommandResult r = ns.Run(kvtest::BuiltProgram("kv_lookup_helper") + args);
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::pair<std::string, std::string>> got; // address -> (error, name)
    std::istringstream out(r.output);
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream in(line);
        std::string address, error, name;
        in >> address >> error >> name;
        got[address] = {error, name};
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_EQ(got.count(c.address), 1u) << r.output;
        const auto& [error, name] = got[c.address];
        if (c.error == -1) {
            EXPECT_NE(error, "0");
            EXPECT_NE(error, "none");
            EXPECT_NE(error, std::to_string(kLookupBadName));
        } else {
            EXPECT_EQ(error, std::to_string(c.error));
        }
        EXPECT_EQ(name, c.name);
    }
}
