#include "common/window/reportlist.h"

#include <QHeaderView>
#include <QTreeView>

namespace kv {

void SetUpReportList(QTreeView& view)
{
    view.setRootIsDecorated(false);
    view.setItemsExpandable(false);
    view.setUniformRowHeights(true);
    view.setAllColumnsShowFocus(true);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view.setTextElideMode(Qt::ElideNone);
    QHeaderView* h = view.header();
    h->setStretchLastSection(false);
    h->setSectionsMovable(false);
    h->setSectionResizeMode(QHeaderView::Interactive);
}

} // namespace kv
