#pragma once
// The look of a report list: a QTreeView that shows flat rows in columns, selected a
// whole row at a time (several with Shift and Ctrl), never edited in place, its
// columns in fixed order and resized by hand, the last one filling the rest of the
// width. A cell text that does not fit shows its beginning and "...", and its whole
// text as a tooltip. Column widths are kept in the settings store.
#include <string>
#include <vector>

class QFontMetrics;
class QHelpEvent;
class QItemSelection;
class QRect;
class QString;
class QTreeView;

namespace kv {

class SettingsStore;

void SetUpReportList(QTreeView& view);

// The text a cell of width pixels shows: the whole text when it fits, otherwise as
// much of its beginning as fits followed by "..." (cut is then true).
QString FitCellText(const QFontMetrics& metrics, const QString& text, int width, bool* cut = nullptr);

// The same, keeping the text's beginning and its end around "..." in the middle (for
// texts whose end matters as much as their beginning).
QString FitTextInTheMiddle(const QFontMetrics& metrics, const QString& text, int width, bool* cut = nullptr);

// A tooltip request over a cell whose text rectangle is rect: the whole text when
// the cell shows it cut, no tooltip otherwise.
void ShowWholeCellText(QTreeView& view, const QHelpEvent& event, const QRect& rect, const QString& text);

// Repaints every row of the selection across the whole width of the view, so that
// no highlight stays right of the last column after a row is deselected.
void UpdateWholeRows(QTreeView& view, const QItemSelection& rows);

// Column widths under section "Columns", entry the list's name, as "w0,w1,...".
// The restore applies the widths that are whole positive numbers, leaving the other
// columns as they are, and gives false when nothing is stored.
bool SaveColumnWidths(SettingsStore& store, const std::string& entry, const QTreeView& view);
// The same with the widths given (a list that shows some columns wider for a while
// stores the widths of its usual view).
bool SaveColumnWidths(SettingsStore& store, const std::string& entry, const std::vector<int>& widths);
bool RestoreColumnWidths(const SettingsStore& store, const std::string& entry, QTreeView& view);

} // namespace kv
