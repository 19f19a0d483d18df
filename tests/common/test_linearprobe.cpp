// Removal from a linear-probing table: after any erase, every entry left is still
// reached from its home before an empty slot, the erased one is gone, and nothing
// else moved out of its probe run. Small tables, every entry erased in turn, runs
// that wrap past the last slot included.
#include "common/linearprobe.h"
#include "tests/support/testmain.h"

#include <random>

namespace {

struct Entry {
    size_t home = 0; // where this entry's probe run starts
    int id = 0;      // 0: empty slot
    bool operator==(const Entry&) const = default;
};

bool IsEmpty(const Entry& e) { return e.id == 0; }

void Insert(std::vector<Entry>& table, Entry e)
{
    const size_t mask = table.size() - 1;
    size_t i = e.home;
    while (!IsEmpty(table[i]))
        i = (i + 1) & mask;
    table[i] = e;
}

// The slot holding id, found by probing from home as a lookup does; -1 if absent.
int Find(const std::vector<Entry>& table, size_t home, int id)
{
    const size_t mask = table.size() - 1;
    for (size_t i = home, n = 0; n < table.size() && !IsEmpty(table[i]); i = (i + 1) & mask, ++n)
        if (table[i].id == id)
            return int(i);
    return -1;
}

} // namespace

TEST(EraseShiftingBack, EveryRemainingEntryStaysReachable)
{
    std::mt19937 random(12);
    for (size_t size : {size_t(8), size_t(16)}) {
        for (int round = 0; round < 300; ++round) {
            std::vector<Entry> table(size);
            std::vector<Entry> entries;
            const size_t count = 1 + random() % (size - 1); // at least one slot stays empty
            for (size_t k = 0; k < count; ++k) {
                // Homes crowd near the end now and then, so runs wrap.
                const size_t home = round % 3 == 0 ? (size - 1 - random() % 3) : random() % size;
                entries.push_back({home, int(k + 1)});
                Insert(table, entries.back());
            }
            for (const Entry& gone : entries) {
                std::vector<Entry> t = table;
                kv::EraseShiftingBack(
                    t, size_t(Find(t, gone.home, gone.id)), IsEmpty,
                    [](const Entry& e, size_t mask) { return e.home & mask; }, Entry{});
                SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round) + " erased " +
                             std::to_string(gone.id));
                EXPECT_EQ(Find(t, gone.home, gone.id), -1);
                size_t left = 0;
                for (const Entry& e : t)
                    left += !IsEmpty(e);
                EXPECT_EQ(left, entries.size() - 1);
                for (const Entry& e : entries) {
                    if (e.id == gone.id)
                        continue;
                    EXPECT_GE(Find(t, e.home, e.id), 0) << "entry " << e.id << " home " << e.home;
                }
            }
        }
    }
}
