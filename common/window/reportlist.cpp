/*
 * Gives a tree view the behaviour of a flat list and supplies what its cells need: texts cut to a
 * width, a tooltip for a cut text, and repainting of whole rows. The tooltip repeats the
 * measurement of FitCellText instead of remembering what was drawn. Column widths travel through
 * the settings store as one comma-separated string, in the header's logical order both ways.
 */
#include "common/window/reportlist.h"

#include "common/platform/settingsstore.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelection>
#include <QStringList>
#include <QToolTip>
#include <QTreeView>

namespace kv {

namespace {
const char kColumnsSection[] = "Columns";
const QString kCutMark = QStringLiteral("...");
} // namespace

void SetUpReportList(QTreeView& view)
{
    view.setRootIsDecorated(false);
    view.setItemsExpandable(false);
    view.setUniformRowHeights(true);
    view.setAllColumnsShowFocus(true);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view.setTextElideMode(Qt::ElideNone); // the lists draw their own cells
    QHeaderView* h = view.header();
    h->setStretchLastSection(true);
    h->setSectionsMovable(false);
    h->setSectionResizeMode(QHeaderView::Interactive);
}

QString FitCellText(const QFontMetrics& metrics, const QString& text, int width, bool* cut)
{
    if (cut)
        *cut = false;
    // Measured without the mark, so a text that fits exactly is not cut.
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    if (cut)
        *cut = true;
    // The longest beginning that fits with the mark; found by halving.
    qsizetype low = 0, high = text.size();
    // low is the longest length found to fit so far, high the longest still possible. Rounding mid
    // up keeps the loop moving: with low 3 and high 4, mid is 4; rounded down it would be 3, and
    // low = mid would repeat forever.
    while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(text.left(mid) + kCutMark) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    // Never half of a surrogate pair.
    if (low > 0 && low < text.size() && text.at(low - 1).isHighSurrogate())
        --low;
    // When not even one character fits beside the mark, low is 0 and the mark is returned alone,
    // even if it is wider than the cell.
    return text.left(low) + kCutMark;
}

QString FitTextInTheMiddle(const QFontMetrics& metrics, const QString& text, int width, bool* cut)
{
    if (cut)
        *cut = false;
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    if (cut)
        *cut = true;
    // n characters kept, the beginning's half rounded up; never half of a surrogate pair.
    const auto shown = [&text](qsizetype n) {
        // For n = 5, head is 3 and tail 2, so "abcdefgh" becomes "abc...gh". A half pair at either
        // cut is dropped, which leaves fewer than n characters.
        qsizetype head = (n + 1) / 2, tail = n - head;
        if (head > 0 && text.at(head - 1).isHighSurrogate())
            --head;
        if (tail > 0 && text.at(text.size() - tail).isLowSurrogate())
            --tail;
        return text.left(head) + kCutMark + text.right(tail);
    };
    qsizetype low = 0, high = text.size();
    // The same halving, but it measures what shown returns, so the width tested is that of the
    // final text.
    while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(shown(mid)) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return shown(low);
}

void ShowWholeCellText(QTreeView& view, const QHelpEvent& event, const QRect& rect, const QString& text)
{
    bool cut = false;
    // Only cut matters here. The answer agrees with the screen as long as the cell is drawn with
    // the view's font and this rectangle's width.
    FitCellText(view.fontMetrics(), text, rect.width(), &cut);
    if (cut && rect.contains(event.pos()))
        QToolTip::showText(event.globalPos(), text, view.viewport(), rect);
    else
        QToolTip::hideText();
}

void UpdateWholeRows(QTreeView& view, const QItemSelection& rows)
{
    const int width = view.viewport()->width();
    for (const QItemSelectionRange& range : rows) {
        const QRect top = view.visualRect(range.topLeft());
        // The first column's cell: the last column may be hidden.
        const QRect bottom = view.visualRect(range.model()->index(range.bottom(), range.left(), range.parent()));
        // A hidden cell has no valid rectangle; the range is then skipped as a whole.
        if (!top.isValid() || !bottom.isValid())
            continue;
        // QRect's bottom is the last pixel row inside it: top 20 and bottom 39 make a height of
        // 20, hence the + 1.
        view.viewport()->update(QRect(0, top.top(), width, bottom.bottom() - top.top() + 1));
    }
}

bool SaveColumnWidths(SettingsStore& store, const std::string& entry, const QTreeView& view)
{
    std::vector<int> widths;
    const QHeaderView* h = view.header();
    // A hidden column has size 0 and is stored as such; the restore passes over a 0.
    for (int i = 0; i < h->count(); ++i)
        widths.push_back(h->sectionSize(i));
    return SaveColumnWidths(store, entry, widths);
}

bool SaveColumnWidths(SettingsStore& store, const std::string& entry, const std::vector<int>& widths)
{
    QStringList texts;
    for (int w : widths)
        texts << QString::number(w);
    return store.WriteString(kColumnsSection, entry, texts.join(',').toStdString());
}

bool RestoreColumnWidths(const SettingsStore& store, const std::string& entry, QTreeView& view)
{
    const QString text = QString::fromStdString(store.GetString(kColumnsSection, entry, ""));
    // A missing entry and one stored from an empty list of widths look the same here.
    if (text.isEmpty())
        return false;
    const QStringList widths = text.split(',');
    QHeaderView* h = view.header();
    // The last column fills the rest of the width; its stored width is not applied.
    for (int i = 0; i < widths.size() && i < h->count() - 1; ++i) {
        bool ok = false;
        const int w = widths[i].trimmed().toInt(&ok);
        // With four columns, "120,abc,0,80" sets column 0 to 120, leaves columns 1 and 2 alone and
        // never reads the 80.
        if (ok && w > 0 && w <= 100000)
            h->resizeSection(i, w);
    }
    // True says that something was stored, even when none of it could be applied.
    return true;
}

} // namespace kv
