// The merge finds live records through an index and a cursor; it must give the
// same records as the plain first-match search down the list. Both run side by
// side over many random cycles with a small key space, so keys vanish, come back
// beside their deleted twins, change state and fill the index past its growth.
#include "tests/viewer/engine/enginefixture.h"

#include <random>

using namespace kv;
using namespace kvtest;

namespace {

struct RefRecord {
    int protocol;
    uint32_t la, lp, ra, rp;
    int state, mark;
    bool seen;
    std::time_t time;
};

// The merge and sweep as a linear search from the head of the list.
class Reference {
public:
    int secNew = 2, secSta = 3, secDel = 2;
    std::vector<RefRecord> records;

    void Cycle(bool refresh, std::time_t now, const std::vector<KernelTcpRow>& tcp,
               const std::vector<KernelUdpRow>& udp)
    {
        for (auto& r : records)
            r.seen = false;
        for (const KernelTcpRow& row : tcp) {
            RefRecord* found = nullptr;
            for (auto& r : records) {
                if (r.protocol == PROTO_TCP && r.la == row.localAddr && r.lp == row.localPort &&
                    r.ra == row.remoteAddr && r.rp == row.remotePort && r.mark != MARK_DELETED) {
                    found = &r;
                    break;
                }
            }
            if (found) {
                found->seen = true;
                if (found->state != int(row.state)) {
                    found->mark = MARK_STATE;
                    found->state = int(row.state);
                    found->time = now;
                }
            } else {
                records.push_back({PROTO_TCP, row.localAddr, row.localPort, row.remoteAddr, row.remotePort,
                                   int(row.state), refresh ? MARK_NONE : MARK_NEW, true, now});
            }
        }
        for (const KernelUdpRow& row : udp) {
            RefRecord* found = nullptr;
            for (auto& r : records) {
                if (r.protocol == PROTO_UDP && r.la == row.localAddr && r.lp == row.localPort &&
                    r.mark != MARK_DELETED) {
                    found = &r;
                    break;
                }
            }
            if (found)
                found->seen = true;
            else
                records.push_back(
                    {PROTO_UDP, row.localAddr, row.localPort, 0, 0, 0, refresh ? MARK_NONE : MARK_NEW, true, now});
        }
        std::vector<RefRecord> kept;
        for (auto r : records) {
            const std::time_t elapsed = now - r.time;
            if (r.seen) {
                if ((r.mark == MARK_NEW && elapsed > secNew) || (r.mark == MARK_STATE && elapsed > secSta))
                    r.mark = MARK_NONE;
            } else if (refresh) {
                continue;
            } else if (r.mark != MARK_DELETED) {
                r.mark = MARK_DELETED;
                r.time = now;
            } else if (elapsed > secDel) {
                continue;
            }
            kept.push_back(r);
        }
        records.swap(kept);
    }
};

std::string Text(int protocol, uint32_t la, uint32_t lp, uint32_t ra, uint32_t rp, int state, int mark)
{
    return std::to_string(protocol) + " " + std::to_string(la) + ":" + std::to_string(lp) + " " + std::to_string(ra) +
           ":" + std::to_string(rp) + " s" + std::to_string(state) + " m" + std::to_string(mark);
}

} // namespace

TEST(MergeReference, IndexAndCursorGiveTheSameRecordsAsTheLinearSearch)
{
    ManualConnClock clock(1700000000);
    MemoryAgent agent;
    ConnEngine engine(clock, nullptr);
    ASSERT_TRUE(engine.Init(agent));
    engine.options.SecNew = 2;
    engine.options.SecSta = 3;
    engine.options.SecDel = 2;
    engine.ApplySettings();
    Reference ref;

    std::mt19937 random(12345);
    // About 1600 possible keys; each cycle shows a random half of them in one of
    // two states, so the index grows past its first size and erases in long runs.
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    for (int cycle = 0; cycle < 120; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::vector<KernelTcpRow> tcp;
        std::vector<KernelUdpRow> udp;
        const int keep = 30 + pick(70); // percent of the key space shown
        for (uint32_t k = 0; k < 1400; ++k) {
            if (pick(100) >= keep)
                continue;
            const uint32_t state = pick(10) == 0 ? 8 : 5;
            tcp.push_back({state, Ip("10.0.0.1") + (k % 3 << 24), 1000 + k % 350, Ip("10.1.0.1"), 80 + k / 350});
        }
        for (uint32_t k = 0; k < 200; ++k)
            if (pick(100) < keep)
                udp.push_back({Ip("0.0.0.0"), 5000 + k});
        const bool refresh = pick(10) == 0;
        clock.Advance(pick(3));
        agent.tcp = tcp;
        agent.udp = udp;
        engine.UpdateTable(refresh);

        // The reference sees the rows in the agent's order (sorted by index).
        auto sorted = tcp;
        std::sort(sorted.begin(), sorted.end(), [](const KernelTcpRow& a, const KernelTcpRow& b) {
            return std::make_tuple(ntohl(a.localAddr), a.localPort, ntohl(a.remoteAddr), a.remotePort) <
                   std::make_tuple(ntohl(b.localAddr), b.localPort, ntohl(b.remoteAddr), b.remotePort);
        });
        auto sortedUdp = udp;
        std::sort(sortedUdp.begin(), sortedUdp.end(), [](const KernelUdpRow& a, const KernelUdpRow& b) {
            return std::make_pair(ntohl(a.localAddr), a.localPort) < std::make_pair(ntohl(b.localAddr), b.localPort);
        });
        ref.Cycle(refresh, clock.Now(), sorted, sortedUdp);

        std::vector<std::string> got, want;
        for (const CConnItem& i : engine.List().Items())
            got.push_back(Text(i.protocol, i.localAddr, uint32_t(i.localPort), i.remoteAddr, uint32_t(i.remotePort),
                               i.IsTcp() ? i.state : 0, i.mark));
        for (const RefRecord& r : ref.records)
            want.push_back(Text(r.protocol, r.la, r.lp, r.ra, r.rp, r.state, r.mark));
        ASSERT_EQ(got, want);
    }
}

namespace {

// What a record's names look like: both sides, name and resolved flag.
struct Sides {
    std::string localName, remoteName;
    bool localResolved, remoteResolved;
    bool operator==(const Sides&) const = default;
};

// Resolves some sides of new records at once, as a name already cached does.
class CachingOwner : public ConnListOwner {
public:
    explicit CachingOwner(std::mt19937& random) : m_random(random) {}
    std::vector<const CConnItem*> named;
    void ItemAdded(CConnItem& item) override
    {
        if (m_random() % 4 == 0) {
            item.localName = "cached.example";
            item.localResolved = true;
        }
        if (m_random() % 4 == 0)
            item.remoteResolved = true; // a cached failure: resolved, no name
    }
    void ItemRemoved(CConnItem&) override {}
    void ItemChanged(CConnItem&) override {}
    void ItemNamed(CConnItem& item) override { named.push_back(&item); }

private:
    std::mt19937& m_random;
};

} // namespace

// An answer reaches its records through the address index; it must change exactly
// the records, and name exactly the rows, that a walk over every record would. Random
// cycles over a small space of addresses (shared by many records, equal on both
// sides, zero) with deleted twins, removals and sides resolved from the cache, and
// answers for any address, named or failed, arriving in any order between cycles.
TEST(MergeReference, AnAnswerReachesTheSameRecordsAsAWalkOverAll)
{
    // The second space puts one address on most rows, which then keeps no entries
    // of its own (its answer walks the list), and leaves that state at each answer.
    struct Space {
        const char* what;
        uint32_t tcpKeys;
        bool crowded;
        int cycles;
    };
    for (const Space& space :
         {Space{"a small space of addresses", 300, false, 300}, Space{"one address on most rows", 1500, true, 80}}) {
        SCOPED_TRACE(space.what);
        std::mt19937 random(4242);
        ManualConnClock clock(1700000000);
        CachingOwner owner(random);
        CConnList list(clock, &owner);
        list.secNew = 1;
        list.secSta = 1;
        list.secDel = 2;
        auto pick = [&](int n) { return uint32_t(random() % uint32_t(n)); };
        auto address = [&](uint32_t k) { return k == 0 ? 0u : Ip("10.0.0.0") + htonl(k); };

        // Stretches of cycles without the address index (no lookups, so no answers),
        // after which it is built again from the records that stayed and came.
        bool keep = true;
        for (int cycle = 0; cycle < space.cycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            if (pick(10) == 0) {
                keep = !keep;
                list.KeepAddresses(keep);
            }
            const bool refresh = pick(8) == 0;
            clock.Advance(int(pick(3)));
            list.BeginSnapshot(refresh);
            const uint32_t shown = 20 + pick(60); // percent of the key space shown
            for (uint32_t k = 0; k < space.tcpKeys; ++k) {
                if (pick(100) >= shown)
                    continue;
                const uint32_t la = space.crowded && k % 10 != 0 ? address(1) : address(k % 7);
                const uint32_t ra = address((k / 7) % 9);
                const KernelTcpRow row{pick(6) == 0 ? 8u : 5u, la, 1000 + k % 5, ra, ra ? 80 + k % 3 : 0};
                list.MergeTcp(KeyOf(row), row.state);
            }
            for (uint32_t k = 0; k < 40; ++k)
                if (pick(100) < shown)
                    list.MergeUdp(LocalOf(KernelUdpRow{address(k % 5), 5000 + k}));
            list.Sweep(refresh);

            // A few answers, each checked against the walk over every record.
            for (uint32_t answers = keep ? pick(5) : 0; answers > 0; --answers) {
                const uint32_t addr = address(pick(10));
                const bool found = pick(3) != 0;
                const std::string name = "h" + std::to_string(pick(1000)) + ".example";
                std::vector<const CConnItem*> records;
                std::vector<Sides> want;
                std::vector<const CConnItem*> wantNamed;
                for (const CConnItem& i : list.Items()) {
                    Sides s{i.localName.str(), i.remoteName.str(), i.localResolved, i.remoteResolved};
                    bool matched = false;
                    if (!s.localResolved && i.localAddr == addr) {
                        if (found)
                            s.localName = name;
                        s.localResolved = matched = true;
                    }
                    if (!s.remoteResolved && i.remoteAddr == addr) {
                        if (found)
                            s.remoteName = name;
                        s.remoteResolved = matched = true;
                    }
                    if (matched && found)
                        wantNamed.push_back(&i);
                    records.push_back(&i);
                    want.push_back(s);
                }
                owner.named.clear();
                list.OnNameResolved(addr, found ? name.c_str() : nullptr);
                std::vector<Sides> got;
                for (const CConnItem* i : records)
                    got.push_back({i->localName.str(), i->remoteName.str(), i->localResolved, i->remoteResolved});
                ASSERT_EQ(got, want) << "answer for " << addr << (found ? " " + name : " (failed)");
                ASSERT_EQ(owner.named, wantNamed) << "rows redrawn for " << addr << ", in list order";
            }
        }
    }
}

namespace {

// Counts what the list tells its owner.
class CountingOwner : public ConnListOwner {
public:
    size_t added = 0, removed = 0;
    void ItemAdded(CConnItem&) override { ++added; }
    void ItemRemoved(CConnItem&) override { ++removed; }
    void ItemChanged(CConnItem&) override {}
    void ItemNamed(CConnItem&) override {}
};

} // namespace

// A table large enough that the key index has more than 65 536 slots (where a slot
// no longer carries all of its home in its tag): readings of the same rows in other
// orders, which the cursor cannot follow, find every record through the index, and
// so do readings after half the rows went (erasing shifts slots back by their home).
TEST(MergeReference, ALargeTableReadInAnotherOrderFindsEveryRecord)
{
    ManualConnClock clock(1700000000);
    CountingOwner owner;
    CConnList list(clock, &owner);
    constexpr uint32_t kRows = 60000;
    std::vector<KernelTcpRow> rows;
    for (uint32_t k = 0; k < kRows; ++k)
        rows.push_back({5, Ip("10.0.0.1") + (k / 5000 << 24), 1024 + k % 5000, Ip("10.9.0.1"), 443});
    auto read = [&](const std::vector<KernelTcpRow>& table, bool refresh) {
        list.BeginSnapshot(refresh);
        for (const KernelTcpRow& r : table)
            list.MergeTcp(KeyOf(r), r.state);
        list.Sweep(refresh);
    };
    read(rows, true);
    ASSERT_EQ(list.Count(), kRows);

    std::mt19937 random(7);
    struct Step {
        const char* order;
        size_t keep; // rows of the reading, from the front of the shuffled table
        bool refresh;
    } steps[] = {{"reversed", kRows, false},
                 {"shuffled", kRows, false},
                 {"half gone", kRows / 2, true},
                 {"the rest shuffled", kRows / 2, false}};
    std::vector<KernelTcpRow> table = rows;
    std::reverse(table.begin(), table.end());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.order);
        if (std::string(s.order) != "reversed")
            std::shuffle(table.begin(), table.begin() + std::ptrdiff_t(s.keep), random);
        table.resize(s.keep);
        const size_t addedBefore = owner.added, removedBefore = owner.removed;
        const size_t countBefore = list.Count();
        read(table, s.refresh);
        EXPECT_EQ(owner.added - addedBefore, 0u);
        EXPECT_EQ(owner.removed - removedBefore, countBefore - s.keep);
        EXPECT_EQ(list.Count(), s.keep);
        for (const KernelTcpRow& r : table)
            ASSERT_NE(list.FindLiveRecord(KeyOf(r)), nullptr);
    }
}
