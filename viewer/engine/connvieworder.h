#pragma once
// Which records the connection list shows, and in what order: a view over the
// records that never changes them. Every record of the list has a place here, in
// the order the list added them; the filter picks the rows shown and a sort on one
// column orders them (stable: rows that sort alike keep the list's order). Without
// either, the rows shown are all records in the list's order, and nothing is kept
// beyond the records' places.
//
// Within a cycle the owner reports records added, removed and changed; Commit then
// brings the rows shown up to date, with work for the rows that changed only, and
// tells how the old rows map to the new ones. While a filter is on, each record
// keeps its search text (made when it is added or changes), so another filter costs
// one scan of those texts; while a sort is on, its sorted cell's text. Without
// either a record's place holds no text.
#include "viewer/engine/connfilter.h"
#include "viewer/engine/connitem.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

enum class ConnSortOrder : uint8_t { None, Ascending, Descending };

struct ConnSort {
    int column = -1; // -1: the list's order
    ConnSortOrder order = ConnSortOrder::None;
    bool Active() const { return column >= 0 && order != ConnSortOrder::None; }
    bool operator==(const ConnSort&) const = default;
};

// "2,ascending", "" for none; a text that names no column or order gives none.
std::string ConnSortText(const ConnSort& sort);
ConnSort ParseConnSort(const std::string& text);
// The next sort a click on column's header gives: ascending, then descending, then
// the list's order again; another column starts at ascending.
ConnSort NextConnSort(const ConnSort& now, int column);

// Compares two cell texts as people read them: runs of digits by their value
// ("10.0.0.9" before "10.0.0.10", port 80 before 443), letters without regard to
// case. Negative, zero or positive.
int CompareCellTexts(const std::string& a, const std::string& b);

class ConnViewOrder {
public:
    // How Commit changed the rows shown.
    struct Change {
        enum Kind { None, Appended, Moved } kind = None;
        size_t oldShown = 0;       // rows shown before
        std::vector<int> oldToNew; // Moved: for each old row its new row, -1 gone
    };

    // The owner's reports within a cycle; a record is known by its address until
    // it is removed.
    void Append(CConnItem& item);
    void Remove(CConnItem& item);
    void Changed(CConnItem& item); // mark or state
    void Named(CConnItem& item);   // a host name was stored
    // Every record again with the cells' other forms.
    void SetResolve(bool resolve);
    // Whether the filter's words are also looked for in the Process cell (while
    // that column is shown); every record's text is made again.
    void SetSearchProcess(bool process);
    void SetFilter(const ConnFilter& filter);
    void SetSort(const ConnSort& sort);
    const ConnFilter& Filter() const { return m_filter; }
    const ConnSort& Sort() const { return m_sort; }

    // A filter or a sort is on: changed records may move.
    bool Reorders() const { return !Identity(); }

    Change Commit();
    // Forgets every record.
    void Clear();

    // The rows shown as of the last Commit.
    size_t Shown() const { return m_ordered ? m_order.size() : m_committed; }
    CConnItem* At(size_t row) const;
    int RowOf(const CConnItem& item) const; // -1: not shown
    // Records in all, and of each mark (MARK_NONE .. MARK_DELETED), as of the last Commit.
    size_t Total() const { return m_committed; }
    size_t MarkCount(int mark) const { return (mark >= 0 && mark < 4) ? m_marks[size_t(mark)] : 0; }

private:
    bool Identity() const { return m_filter.Empty() && !m_sort.Active(); }
    // Makes the texts the filter and the sort need of a place (search: its search
    // text, key: its sort key), and drops those they do not.
    void MakeTexts(size_t place, bool search = true, bool key = true);
    // Every record's texts (as MakeTexts; all of them when there were none), then a
    // rebuild. Without a filter and a sort, no record keeps any.
    void RemakeEveryText(bool search = true, bool key = true);
    bool Passes(size_t place) const;
    bool Before(uint32_t a, uint32_t b) const; // places; the sort, then the list's order
    void Rebuild();
    // The place of a record, or -1 when it has none.
    int32_t PlaceOf(const CConnItem& item) const;
    // The record -> place table: open addressing with linear probing over slots that
    // hold place + 1 (0: empty), the record read from its place; nothing allocated
    // per record.
    static size_t Hash(const CConnItem* item);
    size_t SlotOf(const CConnItem* item) const; // its slot, or an empty one
    void SetPlace(const CConnItem* item, uint32_t place);
    void ErasePlace(const CConnItem* item); // while its place still holds it
    void GrowPlaces();

    struct Place {
        CConnItem* item = nullptr; // null: removed in this cycle
        int state = 0;             // as when the texts were made
        uint8_t mark = 0;          // as counted
        bool dirty = false;        // added or changed since the last Commit
    };
    struct Texts {
        std::string search; // ConnSearchText, while a filter is on
        std::string key;    // the sorted column's cell text, while sorted
    };
    std::vector<Place> m_places; // list order; added in this cycle at the end
    std::vector<Texts> m_texts;  // by place while a filter or a sort is on, else empty
    std::vector<uint32_t> m_placeSlots;
    size_t m_placeCount = 0;
    size_t m_committed = 0;        // places as of the last Commit
    std::vector<uint32_t> m_order; // rows shown (places) while not Identity
    std::vector<int32_t> m_rowOf;  // place -> row shown, -1; while not Identity
    std::vector<uint32_t> m_dirty; // places
    std::array<size_t, 4> m_marks{};
    bool m_removed = false;
    bool m_rebuild = false; // filter, sort or forms changed
    bool m_ordered = false; // m_order and m_rowOf hold the rows shown (else: every place)
    bool m_resolve = true;
    bool m_searchProcess = false;
    ConnFilter m_filter;
    ConnSort m_sort;
};

} // namespace kv
