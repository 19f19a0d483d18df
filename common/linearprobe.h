#pragma once
// Removal from an open-addressing table with linear probing over a power-of-two
// number of slots. Each table keeps its own slot type, hash and notion of an empty
// slot; only the shifting is shared.
#include <cstddef>
#include <vector>

namespace kv {

// Empties slot i and shifts the entries that follow it in its probe run back into
// the gap, so that no lookup stops early at it. isEmpty(slot) tells a free slot;
// home(slot, mask) is the slot index where that entry's probe run starts; empty is
// what a free slot holds.
template <class Slot, class IsEmpty, class Home>
void EraseShiftingBack(std::vector<Slot>& table, size_t i, IsEmpty isEmpty, Home home, const Slot& empty)
{
    const size_t mask = table.size() - 1;
    for (size_t j = (i + 1) & mask; !isEmpty(table[j]); j = (j + 1) & mask) {
        const size_t h = home(table[j], mask);
        // The entry may fill the gap unless its home lies cyclically in (i, j].
        const bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
        if (movable) {
            table[i] = table[j];
            i = j;
        }
    }
    table[i] = empty;
}

} // namespace kv
