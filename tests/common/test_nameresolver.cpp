// The name resolver against a scripted lookup service: queue, one lookup at a time,
// restarts, failures and the first-in first-out cache.
#include "common/nameresolver.h"
#include "tests/support/fakehostlookup.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <algorithm>
#include <sstream>

using namespace kv;
using kvtest::FakeHostLookup;

namespace {

uint32_t Ip(const std::string& dotted) { return inet_addr(dotted.c_str()); }

std::string Text(const HostAddress& address) { return AddressText(address); }

// The context of the lookups; writes down each answer the resolver hands over.
class Owner : public QObject {
public:
    void Answer(const HostAnswer& a)
    {
        if (a.error == 0)
            log << " name " << Text(a.address) << '=' << a.name;
        else
            log << " error " << Text(a.address) << '=' << a.error << (a.name.empty() ? "" : " with a name");
    }
    HostAnswerHandler Handler()
    {
        return [this](const HostAnswer& a) { Answer(a); };
    }
    std::ostringstream log;
};

class Fixture {
public:
    explicit Fixture(bool autoStart) : resolver(&owner, owner.Handler(), autoStart, lookups) {}

    // One step of a script:
    //   "lookup A"   Lookup(A); logs " hit NAME" or " miss"
    //   "issue"      Issue()
    //   "ok NAME"    the outstanding lookup finds NAME, delivered through the loop
    //   "fail N"     the outstanding lookup fails with error N
    //   "refuse N"   the next N starts fail
    //   "stale"      the lookup started before the current one cannot be finished any more
    void Do(const std::string& step)
    {
        std::istringstream in(step);
        std::string verb, arg;
        in >> verb >> arg;
        if (verb == "lookup") {
            std::string name;
            Ipv6Bytes a6{};
            const bool v6 = ParseIpv6(arg, a6);
            if (resolver.Lookup(v6 ? HostAddress::V6(a6) : HostAddress(Ip(arg)), name))
                owner.log << " hit " << name;
            else
                owner.log << " miss";
        } else if (verb == "issue") {
            resolver.Issue();
        } else if (verb == "ok" || verb == "fail") {
            ASSERT_EQ(lookups.Outstanding().size(), 1u) << step;
            const uintptr_t h = lookups.Outstanding().front();
            ASSERT_TRUE(verb == "ok" ? lookups.Succeed(h, arg) : lookups.Fail(h, std::stoi(arg)));
        } else if (verb == "refuse") {
            lookups.RefuseStarts(std::stoi(arg));
        } else if (verb == "stale") {
            ASSERT_GE(lookups.Starts().size(), 2u);
            const uintptr_t old = lookups.Starts()[lookups.Starts().size() - 2].handle;
            EXPECT_FALSE(lookups.Succeed(old, "stale.example")) << "the replaced lookup was not cancelled";
        } else {
            FAIL() << "bad step " << step;
        }
        QCoreApplication::processEvents();
    }

    // "run=A q=N c=N" plus the log since the last call: A is the address of the one
    // outstanding lookup ("-" when none).
    std::string State()
    {
        std::ostringstream s;
        s << "run=";
        if (lookups.Outstanding().empty())
            s << '-';
        for (uintptr_t h : lookups.Outstanding())
            s << Text(lookups.Find(h)->address);
        s << " q=" << resolver.PendingCount() << " c=" << resolver.CacheCount() << owner.log.str();
        owner.log.str({});
        return s.str();
    }

    FakeHostLookup lookups; // declared first: outlives the resolver
    Owner owner;
    NameResolver resolver;
};

struct Script {
    const char* name;
    bool autoStart;
    std::vector<std::pair<std::string, std::string>> steps; // step, state after it
};

} // namespace

TEST(NameResolver, Scripts)
{
    const Script scripts[] = {
        {"auto start drains the queue one lookup at a time",
         true,
         {{"lookup 10.0.0.1", "run=10.0.0.1 q=1 c=0 miss"},
          {"lookup 10.0.0.2", "run=10.0.0.1 q=2 c=0 miss"},
          {"lookup 10.0.0.1", "run=10.0.0.1 q=2 c=0 miss"}, // already queued: not again
          {"lookup 10.0.0.3", "run=10.0.0.1 q=3 c=0 miss"},
          {"ok one.example", "run=10.0.0.2 q=2 c=1 name 10.0.0.1=one.example"},
          {"fail 2", "run=10.0.0.3 q=1 c=1 error 10.0.0.2=2"},
          {"ok three.example", "run=- q=0 c=2 name 10.0.0.3=three.example"},
          {"lookup 10.0.0.1", "run=- q=0 c=2 hit one.example"},
          // a failed lookup is not cached: asked again, it is queued again
          {"lookup 10.0.0.2", "run=10.0.0.2 q=1 c=2 miss"},
          {"ok two.example", "run=- q=0 c=3 name 10.0.0.2=two.example"},
          {"lookup 10.0.0.2", "run=- q=0 c=3 hit two.example"}}},
        {"IPv6 addresses queue and cache beside IPv4 ones that share their first bytes",
         true,
         {{"lookup 10.0.0.1", "run=10.0.0.1 q=1 c=0 miss"},
          {"lookup a00:1::", "run=10.0.0.1 q=2 c=0 miss"},
          {"lookup 2001:db8::1", "run=10.0.0.1 q=3 c=0 miss"},
          {"lookup a00:1::", "run=10.0.0.1 q=3 c=0 miss"}, // already queued
          {"ok four.example", "run=a00:1:: q=2 c=1 name 10.0.0.1=four.example"},
          {"lookup a00:1::", "run=a00:1:: q=2 c=1 miss"}, // not the IPv4 name
          {"ok six.example", "run=2001:db8::1 q=1 c=2 name a00:1::=six.example"},
          {"fail 2", "run=- q=0 c=2 error 2001:db8::1=2"},
          {"lookup 10.0.0.1", "run=- q=0 c=2 hit four.example"},
          {"lookup a00:1::", "run=- q=0 c=2 hit six.example"}}},
        {"without auto start lookups wait for Issue",
         false,
         {{"lookup 10.0.0.1", "run=- q=1 c=0 miss"},
          {"lookup 10.0.0.2", "run=- q=2 c=0 miss"},
          {"issue", "run=10.0.0.1 q=2 c=0"},
          // a completion starts the next one even without auto start
          {"ok one.example", "run=10.0.0.2 q=1 c=1 name 10.0.0.1=one.example"},
          {"ok two.example", "run=- q=0 c=2 name 10.0.0.2=two.example"}}},
        {"Issue while a lookup is outstanding restarts the same head",
         false,
         {{"lookup 10.0.0.1", "run=- q=1 c=0 miss"},
          {"lookup 10.0.0.2", "run=- q=2 c=0 miss"},
          {"issue", "run=10.0.0.1 q=2 c=0"},
          {"issue", "run=10.0.0.1 q=2 c=0"},
          // the replaced lookup was cancelled: it never answers
          {"stale", "run=10.0.0.1 q=2 c=0"},
          {"ok one.example", "run=10.0.0.2 q=1 c=1 name 10.0.0.1=one.example"}}},
        {"a lookup that cannot start is dropped and the queue goes on",
         false,
         {{"lookup 10.0.0.1", "run=- q=1 c=0 miss"},
          {"lookup 10.0.0.2", "run=- q=2 c=0 miss"},
          {"lookup 10.0.0.3", "run=- q=3 c=0 miss"},
          {"refuse 2", "run=- q=3 c=0"},
          {"issue", "run=10.0.0.3 q=1 c=0"},
          {"ok three.example", "run=- q=0 c=1 name 10.0.0.3=three.example"},
          {"refuse 1", "run=- q=0 c=1"},
          {"issue", "run=- q=0 c=1"}}},
        {"auto start with a refused start leaves an empty queue for the next address",
         true,
         {{"refuse 1", "run=- q=0 c=0"},
          {"lookup 10.0.0.1", "run=- q=0 c=0 miss"},
          {"lookup 10.0.0.2", "run=10.0.0.2 q=1 c=0 miss"}}},
        {"IPv6 addresses share the queue and the cache, apart from IPv4 ones",
         true,
         {{"lookup ::1", "run=::1 q=1 c=0 miss"},
          {"lookup 0.0.0.1", "run=::1 q=2 c=0 miss"}, // the same last bytes, another family
          {"lookup fe80::1", "run=::1 q=3 c=0 miss"},
          {"lookup ::1", "run=::1 q=3 c=0 miss"}, // already queued: not again
          {"ok six.example", "run=0.0.0.1 q=2 c=1 name ::1=six.example"},
          {"fail 2", "run=fe80::1 q=1 c=1 error 0.0.0.1=2"},
          {"ok other.example", "run=- q=0 c=2 name fe80::1=other.example"},
          {"lookup ::1", "run=- q=0 c=2 hit six.example"},
          {"lookup 0.0.0.1", "run=0.0.0.1 q=1 c=2 miss"}}},
        {"a bad name is a failure like any other",
         true,
         {{"lookup 10.0.0.9", "run=10.0.0.9 q=1 c=0 miss"},
          {"fail 1001", "run=- q=0 c=0 error 10.0.0.9=1001"},
          {"lookup 10.0.0.9", "run=10.0.0.9 q=1 c=0 miss"}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        Fixture f(script.autoStart);
        for (const auto& [step, expected] : script.steps) {
            f.Do(step);
            EXPECT_EQ(f.State(), expected) << "after " << step;
        }
    }
}

TEST(NameResolver, CacheIsFirstInFirstOutAndHitsDoNotRefresh)
{
    Fixture f(true);
    auto addressOf = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    for (int i = 0; i < 100; ++i) {
        f.Do("lookup " + addressOf(i));
        f.Do("ok host" + std::to_string(i) + ".example");
    }
    f.State();
    f.Do("lookup " + addressOf(0)); // a hit on the oldest entry
    EXPECT_EQ(f.State(), "run=- q=0 c=100 hit host0.example");

    f.Do("lookup " + addressOf(100));
    f.Do("ok host100.example");
    EXPECT_EQ(f.State(), "run=- q=0 c=100 miss name 10.1.0.100=host100.example");
    f.Do("lookup " + addressOf(0));
    EXPECT_EQ(f.State(), "run=10.1.0.0 q=1 c=100 miss") << "the oldest name went, though it was just found";
    f.Do("lookup " + addressOf(1));
    EXPECT_EQ(f.State(), "run=10.1.0.0 q=1 c=100 hit host1.example");
    f.Do("lookup " + addressOf(100));
    EXPECT_EQ(f.State(), "run=10.1.0.0 q=1 c=100 hit host100.example");
}

TEST(NameResolver, DestructionCancelsTheOutstandingLookupSoNoAnswerOutlivesIt)
{
    FakeHostLookup lookups;
    Owner owner;
    {
        NameResolver resolver(&owner, owner.Handler(), true, lookups);
        std::string name;
        resolver.Lookup(Ip("10.0.0.1"), name);
        resolver.Lookup(Ip("10.0.0.2"), name);
        ASSERT_EQ(lookups.Outstanding().size(), 1u);
        // Finished but not yet delivered when the resolver goes.
        lookups.Succeed(lookups.Last().handle, "late.example");
    }
    EXPECT_EQ(lookups.Cancels(), std::vector<uintptr_t>{lookups.Starts().front().handle});
    EXPECT_EQ(lookups.Starts().size(), 1u) << "only the head was ever started";
    QCoreApplication::processEvents(); // would call into the freed resolver if delivered
    EXPECT_EQ(owner.log.str(), "");
}

TEST(NameResolver, AnAnswerOfALookupItDoesNotRunIsDropped)
{
    // A service that answers a replaced lookup, or answers twice: the resolver keeps
    // its queue and cache, and restarts nothing.
    Fixture f(false);
    f.Do("lookup 10.0.0.1");
    f.Do("issue");
    f.Do("issue"); // the first start is replaced
    ASSERT_EQ(f.lookups.Starts().size(), 2u);
    f.State();
    f.lookups.AnswerAnyway(f.lookups.Starts()[0].handle, 0, "stale.example");
    QCoreApplication::processEvents();
    EXPECT_EQ(f.State(), "run=10.0.0.1 q=1 c=0");
    EXPECT_EQ(f.lookups.Starts().size(), 2u);

    f.Do("ok one.example");
    EXPECT_EQ(f.State(), "run=- q=0 c=1 name 10.0.0.1=one.example");
    f.lookups.AnswerAnyway(f.lookups.Starts()[1].handle, 2, {}); // a second answer
    QCoreApplication::processEvents();
    EXPECT_EQ(f.State(), "run=- q=0 c=1");
    EXPECT_EQ(f.lookups.Starts().size(), 2u) << "an empty queue has nothing to restart";
}

TEST(NameResolver, AFailedAnswerCarriesNoName)
{
    // A service that gives a name beside an error code: the name is not passed on.
    Fixture f(true);
    f.Do("lookup 10.0.0.1");
    f.lookups.AnswerAnyway(f.lookups.Last().handle, 1001, "half.example");
    QCoreApplication::processEvents();
    EXPECT_EQ(f.lookups.Outstanding().size(), 1u); // the fake still counts it as running
    EXPECT_EQ(f.State(), "run=10.0.0.1 q=0 c=0 miss error 10.0.0.1=1001");
    std::string name;
    EXPECT_FALSE(f.resolver.Lookup(Ip("10.0.0.1"), name)) << "a failure is not cached";
}

namespace {

// Addresses the service answers at once (the hosts file's) wait behind no lookup of a
// name server: beside an outstanding one they start as soon as they are queued, and
// Issue starts them all with the head; without autoStart they still wait for Issue.
TEST(NameResolver, AddressesAnsweredAtOnceDoNotWaitBehindTheQueue)
{
    for (const bool autoStart : {true, false}) {
        SCOPED_TRACE(autoStart ? "autoStart" : "lookups wait for Issue");
        FakeHostLookup lookups;
        lookups.atOnce = {Ip("10.0.0.2"), Ip("10.0.0.3")};
        Owner owner;
        NameResolver resolver(&owner, owner.Handler(), autoStart, lookups);
        std::string name;
        for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.0.3"})
            EXPECT_FALSE(resolver.Lookup(Ip(a), name)) << a;
        if (!autoStart) {
            EXPECT_TRUE(lookups.Starts().empty());
            resolver.Issue();
        }
        ASSERT_EQ(lookups.Outstanding().size(), 3u) << "the head and both answered at once";
        std::vector<std::string> started;
        for (const auto& st : lookups.Starts())
            started.push_back(AddressText(st.address));
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
        for (const auto& st : lookups.Starts())
            if (st.address != Ip("10.0.0.1"))
                lookups.Succeed(st.handle, "h" + AddressText(st.address).substr(7) + ".example");
        QCoreApplication::processEvents();
        EXPECT_EQ(owner.log.str(), " name 10.0.0.2=h2.example name 10.0.0.3=h3.example");
        EXPECT_EQ(resolver.PendingCount(), 2u) << "the name server's two are still to come";
        EXPECT_TRUE(resolver.Lookup(Ip("10.0.0.3"), name)) << "cached like any name";
        EXPECT_EQ(name, "h3.example");
        // Queued while a lookup runs: started at once, also without autoStart.
        lookups.atOnce.push_back(Ip("10.0.0.4"));
        EXPECT_FALSE(resolver.Lookup(Ip("10.0.0.4"), name));
        EXPECT_EQ(AddressText(lookups.Last().address), "10.0.0.4");
        EXPECT_EQ(lookups.Outstanding().size(), 2u);
        // The queue behind the name server drains as before, one at a time.
        for (const auto& st : lookups.Starts())
            if (st.address == Ip("10.0.0.1"))
                lookups.Fail(st.handle, 3);
        QCoreApplication::processEvents();
        EXPECT_EQ(AddressText(lookups.Last().address), "10.0.0.9");
    }
}

} // namespace
