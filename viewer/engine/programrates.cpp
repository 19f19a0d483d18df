/*
 * Adds up the rates of live TCP rows by owning program, either for all programs at once or for the
 * owner of one row, and words one such total as a sentence. Both sums pass each row through the
 * same filter, so a program's total comes out the same whichever way it is asked for. Nothing is
 * kept between calls: each sum walks the whole list again.
 */
#include "viewer/engine/programrates.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kv {

namespace {

// A row whose rates count for its owner.
const SocketExtra* Counted(const CConnItem& item)
{
    if (!item.seen || item.mark == MARK_DELETED || !item.IsTcp())
        return nullptr;
    const SocketExtra& e = item.extra.Get();
    return e.owner == OwnerState::Found && e.Figures().rateKnown ? &e : nullptr;
}

void Add(ProgramTotal& total, const SocketExtra& e)
{
    total.sendRate += e.Figures().sendRate;
    total.receiveRate += e.Figures().receiveRate;
    ++total.connections;
}

} // namespace

std::vector<ProgramTotal> ProgramTotals(const CConnList& list)
{
    // The map's order, program and then container, is what the stable sort below leaves in place
    // for equal rates.
    std::map<std::pair<std::string, std::string>, ProgramTotal> byProgram;
    for (const CConnItem& item : list.Items()) {
        const SocketExtra* e = Counted(item);
        if (!e)
            continue;
        ProgramTotal& t = byProgram[{e->program.str(), e->container.str()}];
        // Zero connections marks an entry the map has just made, since each counted row raises the
        // figure.
        if (t.connections == 0) {
            t.program = e->program.str();
            t.container = e->container.str();
        }
        Add(t, *e);
    }
    std::vector<ProgramTotal> out;
    out.reserve(byProgram.size());
    for (auto& [key, total] : byProgram)
        out.push_back(std::move(total));
    std::stable_sort(out.begin(), out.end(), [](const ProgramTotal& a, const ProgramTotal& b) {
        return a.sendRate + a.receiveRate > b.sendRate + b.receiveRate;
    });
    return out;
}

ProgramTotal ProgramTotalOf(const CConnList& list, const CConnItem& item)
{
    ProgramTotal total;
    const SocketExtra& owner = item.extra.Get();
    // The item need not be a counted row itself: a UDP row with a known owner still gets the total
    // of its program's TCP rows.
    if (owner.owner != OwnerState::Found)
        return total;
    total.program = owner.program.str();
    total.container = owner.container.str();
    for (const CConnItem& other : list.Items())
        if (const SocketExtra* e = Counted(other); e && e->program == owner.program && e->container == owner.container)
            Add(total, *e);
    return total;
}

std::string ProgramTotalSummary(const ProgramTotal& t)
{
    if (t.connections == 0)
        return {};
    std::string text = t.connections == 1 ? std::string("The one connection of ")
                                          : "All " + std::to_string(t.connections) + " connections of ";
    text += t.program;
    if (!t.container.empty())
        text += " [" + t.container + "]";
    text += ": sending " + RateText(t.sendRate) + ", receiving " + RateText(t.receiveRate);
    return text;
}

} // namespace kv
