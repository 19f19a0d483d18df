#pragma once
// The look of a report list: a QTreeView that shows flat rows in columns, selected a
// whole row at a time (several with Shift and Ctrl), never edited in place, its
// texts never elided, its columns in fixed order and resized only by hand.

class QTreeView;

namespace kv {

void SetUpReportList(QTreeView& view);

} // namespace kv
