// The shown-row order keeps its rows up to date cycle by cycle, re-sorting only the
// rows that changed. It must always show what a plain filter-then-stable-sort of the
// whole list gives, and map every old row to its new one (the selection rides on
// that map). Both run side by side over many random cycles.
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connfilter.h"
#include "viewer/engine/connvieworder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <random>

using namespace kv;

namespace {

// The plain side of the comparison. It carries no state from one call to the next, only the three
// settings, so each setting changed here must also be given to the ConnViewOrder.
struct Model {
    bool resolve = true;
    ConnFilter filter;
    ConnSort sort;

    std::vector<CConnItem*> Expected(const std::vector<CConnItem*>& list) const
    {
        std::vector<CConnItem*> rows;
        for (CConnItem* item : list)
            if (filter.Matches(*item, ConnSearchText(resolve, *item)))
                rows.push_back(item);
        // Without an active sort the rows keep the list's order. With one, the stable sort leaves
        // rows with equal cells in list order, so the incremental order must break ties the same
        // way.
        if (sort.Active())
            std::stable_sort(rows.begin(), rows.end(), [&](CConnItem* a, CConnItem* b) {
                const int c = CompareCellTexts(CellText(resolve, *a, sort.column), CellText(resolve, *b, sort.column));
                // Descending turns the comparison round instead of reversing the sorted rows, so
                // ties stay in list order in both directions.
                return sort.order == ConnSortOrder::Ascending ? c < 0 : c > 0;
            });
        return rows;
    }
};

std::vector<CConnItem*> ShownRows(const ConnViewOrder& order)
{
    std::vector<CConnItem*> rows;
    for (size_t r = 0; r < order.Shown(); ++r)
        rows.push_back(order.At(r));
    return rows;
}

TEST(ConnViewOrderReference, IncrementalRowsMatchAFullFilterAndSortEveryCycle)
{
    const char* filters[] = {"",
                             "tcp",
                             "udp",
                             "port 80",
                             "host 10.0.0.0/30",
                             "state established",
                             "10.0.0.1",
                             "web",
                             "host web.example",
                             "tcp port 22"};
    const char* names[] = {"web.example", "db.example", "a.web.example"};
    // The seed is fixed, so a failing cycle number from the trace comes back on the next run.
    std::mt19937 rng(20261222);
    // Gives 0 to n - 1; n must be above zero, as it is the divisor.
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };

    ConnViewOrder order;
    Model model;
    std::vector<std::unique_ptr<CConnItem>> owned;
    std::vector<CConnItem*> list; // the list's order
    std::vector<CConnItem*> before = ShownRows(order);
    for (int cycle = 0; cycle < 600; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The rows in before still point at removed items, so these must live through Commit and
        // the checks below.
        std::vector<std::unique_ptr<CConnItem>> gone; // destroyed once the cycle is checked
        const int adds = pick(cycle < 20 ? 6 : 4);
        for (int i = 0; i < adds; ++i) {
            auto item = std::make_unique<CConnItem>();
            item->protocol = uint8_t(pick(4) == 0 ? PROTO_UDP : PROTO_TCP);
            item->localAddr = htonl(0x0A000000u + uint32_t(pick(4)));
            item->localPort = pick(3) == 0 ? 22 : 40000 + pick(50);
            if (item->IsTcp()) {
                // One TCP item in five gets no remote end, with port 0 and state 2; the others get
                // state 5, 8 or 11.
                item->remoteAddr = pick(5) == 0 ? 0 : htonl(0x0A000000u + uint32_t(pick(12)));
                item->remotePort = item->remoteAddr ? (pick(2) ? 80 : 1000 + pick(30)) : 0;
                item->state = item->remoteAddr ? 5 + pick(3) * 3 : 2;
            }
            item->mark = uint8_t(pick(2) ? MARK_NEW : MARK_NONE);
            list.push_back(item.get());
            // Both sides take the items in the same order, since list position decides ties.
            order.Append(*item);
            owned.push_back(std::move(item));
        }
        // The empty check also keeps pick from being called with 0. One item may be hit several
        // times in a cycle, even removed in the cycle that appended it.
        for (int i = 0, n = pick(4); i < n && !list.empty(); ++i) {
            const size_t at = size_t(pick(int(list.size())));
            CConnItem* item = list[at];
            switch (pick(4)) {
            case 0: { // removed
                order.Remove(*item);
                list.erase(list.begin() + long(at));
                auto it = std::find_if(owned.begin(), owned.end(), [&](auto& p) { return p.get() == item; });
                // Ownership moves out before the erase, which would otherwise destroy the item
                // here.
                gone.push_back(std::move(*it));
                owned.erase(it);
                break;
            }
            case 1: // a new state
                if (item->IsTcp()) {
                    item->state = 5 + pick(3) * 3;
                    item->mark = MARK_STATE;
                    order.Changed(*item);
                }
                break;
            case 2: // a mark alone
                // Any item can get any of the four marks, UDP and filtered-out ones included, so
                // the mark counts must follow even when no shown row moves.
                item->mark = uint8_t(pick(4));
                order.Changed(*item);
                break;
            default: // a name
                // A name is given once per item and is reported through Named, whether or not
                // names are being resolved at that moment.
                if (item->IsTcp() && item->remoteAddr && item->remoteName.empty()) {
                    item->remoteName = names[pick(3)];
                    order.Named(*item);
                }
                break;
            }
        }
        if (pick(8) == 0) {
            model.filter = ConnFilter(filters[pick(10)]);
            order.SetFilter(model.filter);
        }
        if (pick(8) == 0) {
            // The column runs from -1 to kConnColumns - 1, so some picks are no sort at all; those
            // are folded into the default value below.
            model.sort = {pick(kConnColumns + 1) - 1, ConnSortOrder(pick(3))};
            if (!model.sort.Active())
                model.sort = {};
            order.SetSort(model.sort);
        }
        if (pick(40) == 0) {
            model.resolve = !model.resolve;
            order.SetResolve(model.resolve);
        }

        // One Commit takes in all the cycle's edits and setting changes together, so their
        // combinations are tested too.
        const ConnViewOrder::Change change = order.Commit();
        const std::vector<CConnItem*> now = ShownRows(order);
        // Compares pointers, so the very same items must stand in the same rows.
        ASSERT_EQ(now, model.Expected(list));
        ASSERT_EQ(order.Total(), list.size());
        // Marks are counted over the whole list, not just the rows the filter lets through.
        for (int mark = 0; mark < 4; ++mark)
            ASSERT_EQ(order.MarkCount(mark),
                      size_t(std::count_if(list.begin(), list.end(), [&](CConnItem* i) { return i->mark == mark; })));
        for (size_t r = 0; r < now.size(); ++r)
            ASSERT_EQ(order.RowOf(*now[r]), int(r));

        // Each row shown before is found where the change says, or is said gone.
        ASSERT_EQ(change.oldShown, before.size());
        for (size_t r = 0; r < before.size(); ++r) {
            const auto at = std::find(now.begin(), now.end(), before[r]);
            const int expected = at == now.end() ? -1 : int(at - now.begin());
            switch (change.kind) {
            // With old rows A, B, C and new rows C, A, oldToNew must be 1, -1, 0.
            case ConnViewOrder::Change::Moved: ASSERT_EQ(change.oldToNew[r], expected) << "old row " << r; break;
            default: // the old rows stay where they were
                // Rows may still be added at the end: A, B becoming A, B, C passes here, and only
                // the None kind below also requires an equal size.
                ASSERT_EQ(expected, int(r)) << "old row " << r;
                break;
            }
        }
        if (change.kind == ConnViewOrder::Change::None) {
            ASSERT_EQ(now.size(), before.size());
        }
        before = now;
    }
}

} // namespace
