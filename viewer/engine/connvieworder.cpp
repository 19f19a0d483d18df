/*
 * Decides which connection records a list shows and in what row order, and reports how rows moved.
 * Each record gets a place in order of arrival, found again through a hash table; additions,
 * removals and changes only mark places, while filter and sort settings ask for a rebuild. Commit
 * then closes the gaps, rebuilds or merges the order, and returns a Change that maps old rows to
 * new ones. Until Commit runs, At and RowOf keep the previous row numbering, and a removed
 * record's row reads as null. The sort settings' text form and the comparison of cell texts are
 * here too.
 */
#include "viewer/engine/connvieworder.h"

#include "common/linearprobe.h"
#include "viewer/engine/conncolumns.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kv {

// ---- sort settings ------------------------------------------------------------------

std::string ConnSortText(const ConnSort& sort)
{
    if (!sort.Active())
        return {};
    return std::to_string(sort.column) + (sort.order == ConnSortOrder::Ascending ? ",ascending" : ",descending");
}

// Reads what ConnSortText writes, such as "3,descending". The comma must be the second or third
// character, so the column has one or two digits and atoi cannot overflow. Anything else, trailing
// characters included, gives the default sort.
ConnSort ParseConnSort(const std::string& text)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0 || comma > 2)
        return {};
    for (size_t i = 0; i < comma; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return {};
    const int column = std::atoi(text.substr(0, comma).c_str());
    const std::string order = text.substr(comma + 1);
    if (column >= kConnColumns)
        return {};
    if (order == "ascending")
        return {column, ConnSortOrder::Ascending};
    if (order == "descending")
        return {column, ConnSortOrder::Descending};
    return {};
}

// Repeated calls with one column go ascending, descending, then no sort; another column starts at
// ascending.
ConnSort NextConnSort(const ConnSort& now, int column)
{
    if (column < 0 || column >= kConnColumns)
        return now;
    if (!now.Active() || now.column != column)
        return {column, ConnSortOrder::Ascending};
    if (now.order == ConnSortOrder::Ascending)
        return {column, ConnSortOrder::Descending};
    return {};
}

namespace {
// Cell texts are ASCII (addresses, host names, service and state names); the C
// library's tolower asks the locale for every character.
inline int AsciiLower(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}
} // namespace

int CompareCellTexts(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Two numbers: by value, that is by length without leading zeros, then
            // digit by digit.
            while (i < a.size() && a[i] == '0')
                ++i;
            while (j < b.size() && b[j] == '0')
                ++j;
            size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            // No run is converted to an integer, so its length cannot overflow anything. A run of
            // zeros has length 0 here and sorts below any other number.
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            for (; i < ei; ++i, ++j)
                if (a[i] != b[j])
                    return a[i] < b[j] ? -1 : 1;
            continue;
        }
        const int ca = AsciiLower(a[i]);
        const int cb = AsciiLower(b[j]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

// ---- the view -----------------------------------------------------------------------

void ConnViewOrder::MakeTexts(size_t place, bool search, bool key)
{
    Place& p = m_places[place];
    // Recorded even when no texts are kept, because Changed compares it with the record's state to
    // see whether the row needs new texts.
    p.state = p.item->state;
    if (Identity())
        return;
    Texts& t = m_texts[place];
    if (search)
        t.search = m_filter.Empty() ? std::string() : ConnSearchText(m_resolve, *p.item, m_searchProcess);
    if (key)
        t.key = m_sort.Active() ? CellText(m_resolve, *p.item, m_sort.column) : std::string();
}

size_t ConnViewOrder::Hash(const CConnItem* item)
{
    // SlotOf keeps only the low bits, and aligned addresses differ little there; the
    // multiplication and the shift bring higher bits down into them.
    const uint64_t h = uint64_t(uintptr_t(item)) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

// Finds the item's slot, or the empty slot where it would go. A slot holds place + 1, so 0 means
// empty. The table must not be empty, its size must be a power of two for the mask, and one slot
// must be free or the search for an absent item would not end.
size_t ConnViewOrder::SlotOf(const CConnItem* item) const
{
    const size_t mask = m_placeSlots.size() - 1;
    size_t i = Hash(item) & mask;
    while (m_placeSlots[i] != 0 && m_places[m_placeSlots[i] - 1].item != item)
        i = (i + 1) & mask;
    return i;
}

int32_t ConnViewOrder::PlaceOf(const CConnItem& item) const
{
    if (m_placeSlots.empty())
        return -1;
    const uint32_t slot = m_placeSlots[SlotOf(&item)];
    return slot == 0 ? -1 : int32_t(slot - 1);
}

void ConnViewOrder::GrowPlaces()
{
    std::vector<uint32_t> old;
    old.swap(m_placeSlots);
    m_placeSlots.assign(old.empty() ? 1024 : old.size() * 2, 0);
    for (uint32_t slot : old)
        if (slot != 0)
            m_placeSlots[SlotOf(m_places[slot - 1].item)] = slot;
}

void ConnViewOrder::SetPlace(const CConnItem* item, uint32_t place)
{
    // A table of 1024 takes 768 entries; the next one doubles it. An empty table also passes this
    // test and gets its first slots.
    if ((m_placeCount + 1) * 4 > m_placeSlots.size() * 3) // at most three quarters full
        GrowPlaces();
    uint32_t& slot = m_placeSlots[SlotOf(item)];
    if (slot == 0)
        ++m_placeCount;
    slot = place + 1;
}

void ConnViewOrder::ErasePlace(const CConnItem* item)
{
    if (m_placeSlots.empty())
        return;
    const size_t i = SlotOf(item);
    if (m_placeSlots[i] == 0)
        return;
    // SlotOf stops at the first empty slot, so entries further along the probe run are shifted
    // back instead of leaving a hole that would hide them.
    EraseShiftingBack(
        m_placeSlots, i, [](uint32_t slot) { return slot == 0; },
        [this](uint32_t slot, size_t mask) { return Hash(m_places[slot - 1].item) & mask; }, uint32_t(0));
    --m_placeCount;
}

void ConnViewOrder::Append(CConnItem& item)
{
    Place& p = m_places.emplace_back();
    p.item = &item;
    p.mark = item.mark < 4 ? item.mark : 0;
    ++m_marks[p.mark];
    p.dirty = true;
    const uint32_t place = uint32_t(m_places.size() - 1);
    SetPlace(&item, place);
    m_dirty.push_back(place);
    if (!Identity())
        m_texts.emplace_back();
    MakeTexts(place);
}

void ConnViewOrder::Remove(CConnItem& item)
{
    const int32_t place = PlaceOf(item);
    if (place < 0)
        return;
    // Before p.item is cleared, since the table finds and hashes its entries through m_places. The
    // place itself stays as a gap until Commit, so other places and the rows shown keep their
    // numbers.
    ErasePlace(&item);
    Place& p = m_places[size_t(place)];
    --m_marks[p.mark];
    p.item = nullptr;
    if (!Identity())
        m_texts[size_t(place)] = Texts();
    m_removed = true;
}

void ConnViewOrder::Changed(CConnItem& item)
{
    const int32_t place = PlaceOf(item);
    if (place < 0)
        return;
    Place& p = m_places[size_t(place)];
    const uint8_t mark = item.mark < 4 ? item.mark : 0;
    --m_marks[p.mark];
    ++m_marks[mark];
    p.mark = mark;
    // A mark alone moves no row: no cell shows it.
    if (p.state != item.state)
        Named(item);
}

void ConnViewOrder::Named(CConnItem& item)
{
    const int32_t place = PlaceOf(item);
    if (place < 0)
        return;
    MakeTexts(size_t(place));
    // The flag keeps a place from entering m_dirty twice, which would make Commit merge the same
    // row in twice.
    if (!m_places[size_t(place)].dirty) {
        m_places[size_t(place)].dirty = true;
        m_dirty.push_back(uint32_t(place));
    }
}

void ConnViewOrder::SetResolve(bool resolve)
{
    if (resolve == m_resolve)
        return;
    m_resolve = resolve;
    RemakeEveryText();
}

void ConnViewOrder::SetSearchProcess(bool process)
{
    if (process == m_searchProcess)
        return;
    m_searchProcess = process;
    RemakeEveryText();
}

void ConnViewOrder::RemakeEveryText(bool search, bool key)
{
    m_rebuild = true;
    if (Identity()) {
        std::vector<Texts>().swap(m_texts);
        for (Place& p : m_places)
            if (p.item)
                p.state = p.item->state;
        return;
    }
    // The sizes differ when no texts were kept until now, so both kinds are made, whichever the
    // caller asked for.
    if (m_texts.size() != m_places.size()) {
        m_texts.assign(m_places.size(), Texts());
        search = key = true;
    }
    for (size_t i = 0; i < m_places.size(); ++i)
        if (m_places[i].item)
            MakeTexts(i, search, key);
    m_rebuild = true;
}

void ConnViewOrder::SetFilter(const ConnFilter& filter)
{
    if (filter == m_filter)
        return;
    // The search texts do not depend on the words: made when a filter comes on,
    // dropped when it goes.
    const bool texts = filter.Empty() != m_filter.Empty();
    m_filter = filter;
    if (texts)
        RemakeEveryText(true, false);
    m_rebuild = true;
}

void ConnViewOrder::SetSort(const ConnSort& sort)
{
    const ConnSort s = sort.Active() ? sort : ConnSort{};
    if (s == m_sort)
        return;
    // A new direction on the same column needs only a new order; the key texts stay as they are.
    const bool newKeys = s.column != m_sort.column;
    m_sort = s;
    if (newKeys)
        RemakeEveryText(false, true);
    m_rebuild = true;
}

bool ConnViewOrder::Passes(size_t place) const
{
    static const std::string none;
    const Place& p = m_places[place];
    return p.item && m_filter.Matches(*p.item, Identity() ? none : m_texts[place].search);
}

// Equal keys fall back to the place, in arrival order for both directions. No two places tie, so
// merging changed rows gives the same order as a full sort.
bool ConnViewOrder::Before(uint32_t a, uint32_t b) const
{
    if (m_sort.Active()) {
        const int c = CompareCellTexts(m_texts[a].key, m_texts[b].key);
        if (c != 0)
            return m_sort.order == ConnSortOrder::Ascending ? c < 0 : c > 0;
    }
    return a < b;
}

void ConnViewOrder::Rebuild()
{
    m_order.clear();
    for (size_t i = 0; i < m_places.size(); ++i)
        if (Passes(i))
            m_order.push_back(uint32_t(i));
    if (m_sort.Active())
        std::sort(m_order.begin(), m_order.end(), [this](uint32_t a, uint32_t b) { return Before(a, b); });
}

ConnViewOrder::Change ConnViewOrder::Commit()
{
    Change change;
    const bool wasIdentity = !m_ordered;
    change.oldShown = wasIdentity ? m_committed : m_order.size();
    if (!m_removed && m_dirty.empty() && !m_rebuild && m_places.size() == m_committed)
        return change; // a cycle that changed nothing shown costs nothing here

    // The old rows by place, in the old numbering.
    std::vector<uint32_t> oldRows;
    // Without an earlier order, old row r was place r. The list is left out when rows still follow
    // places and nothing was removed, as rows can then only have been added at the end.
    if (wasIdentity) {
        if (m_removed || !Identity()) {
            oldRows.resize(m_committed);
            for (size_t r = 0; r < m_committed; ++r)
                oldRows[r] = uint32_t(r);
        }
    } else {
        oldRows = std::move(m_order);
    }

    // Close the gaps of removed records; their places renumber in the same order.
    std::vector<int32_t> newPlace;
    if (m_removed) {
        newPlace.assign(m_places.size(), -1);
        const bool texts = !Identity();
        size_t out = 0;
        for (size_t i = 0; i < m_places.size(); ++i) {
            if (!m_places[i].item)
                continue;
            newPlace[i] = int32_t(out);
            if (out != i) {
                m_places[out] = m_places[i];
                // Place i still names the record after the copy, so SetPlace finds its existing
                // slot and overwrites it. With A, B, C and B removed, newPlace becomes 0, -1, 1.
                SetPlace(m_places[out].item, uint32_t(out));
                if (texts)
                    m_texts[out] = std::move(m_texts[i]);
            }
            ++out;
        }
        m_places.resize(out);
        if (texts)
            m_texts.resize(out);
    }
    auto renumber = [&](uint32_t place) -> int32_t { return m_removed ? newPlace[place] : int32_t(place); };

    if (Identity()) {
        m_order.clear();
        m_rowOf.clear();
        m_ordered = false;
        if (wasIdentity && !m_removed) {
            change.kind = m_places.size() > m_committed ? Change::Appended : Change::None;
        } else {
            change.kind = Change::Moved;
            change.oldToNew.resize(oldRows.size());
            for (size_t r = 0; r < oldRows.size(); ++r)
                change.oldToNew[r] = renumber(oldRows[r]);
        }
    } else {
        if (m_rebuild || wasIdentity) {
            Rebuild();
        } else {
            // Rows that did not change keep their order; the changed ones are sorted
            // apart and merged in.
            std::vector<uint32_t> keep;
            keep.reserve(oldRows.size());
            for (uint32_t old : oldRows) {
                const int32_t p = renumber(old);
                // Dirty rows are left out here and come back through m_dirty if they still pass,
                // so no row is in both lists. Renumbering keeps the places' relative order, so
                // keep is still sorted.
                if (p >= 0 && !m_places[size_t(p)].dirty)
                    keep.push_back(uint32_t(p));
            }
            std::vector<uint32_t> add;
            for (uint32_t old : m_dirty) {
                const int32_t p = renumber(old);
                if (p >= 0 && Passes(size_t(p)))
                    add.push_back(uint32_t(p));
            }
            auto before = [this](uint32_t a, uint32_t b) { return Before(a, b); };
            std::sort(add.begin(), add.end(), before);
            m_order.clear();
            m_order.reserve(keep.size() + add.size());
            // With 10 changed rows among 1000 kept, 320 < 1000 and each is searched for; with 100,
            // 3200 is not below 1000 and the lists are merged.
            if (add.size() * 32 < keep.size()) {
                // A few changed rows among many: find each one's place by halving
                // instead of comparing every kept row once.
                auto from = keep.begin();
                for (uint32_t p : add) {
                    const auto at = std::lower_bound(from, keep.end(), p, before);
                    m_order.insert(m_order.end(), from, at);
                    m_order.push_back(p);
                    from = at;
                }
                m_order.insert(m_order.end(), from, keep.end());
            } else {
                m_order.resize(keep.size() + add.size());
                std::merge(keep.begin(), keep.end(), add.begin(), add.end(), m_order.begin(), before);
            }
        }
        m_ordered = true;
        m_rowOf.assign(m_places.size(), -1);
        for (size_t r = 0; r < m_order.size(); ++r)
            m_rowOf[m_order[r]] = int32_t(r);
        // Only rows after the old ones: an insertion at the end.
        bool appended = !m_removed && m_order.size() >= oldRows.size();
        // Places can be compared directly, as nothing was removed. Old rows 4, 7, 9 against 4, 7,
        // 9, 12 are an append; against 4, 12, 7, 9 they are a move, with oldToNew 0, 2, 3.
        for (size_t r = 0; appended && r < oldRows.size(); ++r)
            appended = m_order[r] == oldRows[r];
        if (appended) {
            change.kind = m_order.size() == oldRows.size() ? Change::None : Change::Appended;
        } else {
            change.kind = Change::Moved;
            change.oldToNew.resize(oldRows.size());
            for (size_t r = 0; r < oldRows.size(); ++r) {
                const int32_t p = renumber(oldRows[r]);
                change.oldToNew[r] = p < 0 ? -1 : m_rowOf[size_t(p)];
            }
        }
    }

    // Has to come before m_removed is reset, because renumber reads it; the dirty flags moved
    // along with their places.
    for (uint32_t old : m_dirty) {
        const int32_t p = renumber(old);
        if (p >= 0)
            m_places[size_t(p)].dirty = false;
    }
    m_dirty.clear();
    m_committed = m_places.size();
    m_removed = false;
    m_rebuild = false;
    return change;
}

// Forgets the records without touching them; the filter, the sort and the resolve setting stay.
void ConnViewOrder::Clear()
{
    m_places.clear();
    m_texts.clear();
    m_placeSlots.clear();
    m_placeCount = 0;
    m_order.clear();
    m_rowOf.clear();
    m_dirty.clear();
    m_marks = {};
    m_committed = 0;
    m_removed = false;
    m_rebuild = false;
    m_ordered = false;
}

CConnItem* ConnViewOrder::At(size_t row) const
{
    if (!m_ordered)
        return row < m_committed ? m_places[row].item : nullptr;
    return row < m_order.size() ? m_places[m_order[row]].item : nullptr;
}

int ConnViewOrder::RowOf(const CConnItem& item) const
{
    // A record appended since the last Commit has a place but no row yet, so the bounds below give
    // -1 for it. In an ordered view, -1 also means the filter hides it.
    const int32_t place = PlaceOf(item);
    if (place < 0)
        return -1;
    if (!m_ordered)
        return size_t(place) < m_committed ? int(place) : -1;
    return size_t(place) < m_rowOf.size() ? m_rowOf[size_t(place)] : -1;
}

} // namespace kv
