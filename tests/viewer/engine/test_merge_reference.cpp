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

    void Cycle(bool refresh, std::time_t now, const std::vector<TcpRow>& tcp, const std::vector<UdpRow>& udp)
    {
        for (auto& r : records)
            r.seen = false;
        for (const TcpRow& row : tcp) {
            RefRecord* found = nullptr;
            for (auto& r : records) {
                if (r.protocol == PROTO_TCP && r.la == row.localAddr && r.lp == row.localPort && r.ra == row.remoteAddr &&
                    r.rp == row.remotePort && r.mark != MARK_DELETED) {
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
        for (const UdpRow& row : udp) {
            RefRecord* found = nullptr;
            for (auto& r : records) {
                if (r.protocol == PROTO_UDP && r.la == row.localAddr && r.lp == row.localPort && r.mark != MARK_DELETED) {
                    found = &r;
                    break;
                }
            }
            if (found)
                found->seen = true;
            else
                records.push_back({PROTO_UDP, row.localAddr, row.localPort, 0, 0, 0, refresh ? MARK_NONE : MARK_NEW,
                                   true, now});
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
        std::vector<TcpRow> tcp;
        std::vector<UdpRow> udp;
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
        std::sort(sorted.begin(), sorted.end(), [](const TcpRow& a, const TcpRow& b) {
            return std::make_tuple(ntohl(a.localAddr), a.localPort, ntohl(a.remoteAddr), a.remotePort) <
                   std::make_tuple(ntohl(b.localAddr), b.localPort, ntohl(b.remoteAddr), b.remotePort);
        });
        auto sortedUdp = udp;
        std::sort(sortedUdp.begin(), sortedUdp.end(), [](const UdpRow& a, const UdpRow& b) {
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
