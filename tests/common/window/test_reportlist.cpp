// The cell texts of the report lists: a text that does not fit keeps its beginning
// and ends in "...", and column widths round-trip through the settings store.
#include "common/platform/settingsstore.h"
#include "common/window/reportlist.h"
#include "tests/support/testmain.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTreeView>

using namespace kv;

// Checks the two text fitters against real font metrics and passes column widths from one view to
// another through a settings store. The fitting tests derive their widths from the measured text,
// so they don't depend on a particular font. The width test saves from one view, restores into
// fresh views on the same model, and removes the store's file at the end.
TEST(ReportList, ACutTextKeepsItsBeginning)
{
    QTreeView view;
    const QFontMetrics m = view.fontMetrics();
    const QString port = "afs3-prserver";
    const int full = m.horizontalAdvance(port);
    struct Case {
        int width;
        bool cut;
    };
    // The edge lies between full, which still fits, and full - 1, which must be cut.
    for (const Case& c : {Case{full, false}, Case{full + 50, false}, Case{full - 1, true}, Case{full / 2, true},
                          Case{m.horizontalAdvance("..."), true}, Case{0, true}}) {
        SCOPED_TRACE(c.width);
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails in both directions.
        bool cut = !c.cut;
        const QString shown = FitCellText(m, port, c.width, &cut);
        EXPECT_EQ(cut, c.cut);
        if (!c.cut) {
            EXPECT_EQ(shown, port);
            continue;
        }
        ASSERT_TRUE(shown.endsWith("..."));
        EXPECT_TRUE(port.startsWith(shown.chopped(3))) << shown.toStdString(); // the beginning, never the end
        // In narrower cells the mark may overflow: at width 0 the text must still end in "...".
        if (c.width >= m.horizontalAdvance("a..."))
            EXPECT_LE(m.horizontalAdvance(shown), c.width);
    }
}

TEST(ReportList, ATextCutInTheMiddleKeepsBothEnds)
{
    QTreeView view;
    const QFontMetrics m = view.fontMetrics();
    const QString text = "abcdefghij (was klmnopqrst)"; // no "." beside the mark
    const int full = m.horizontalAdvance(text);
    for (const int width : {full, full - 1, full / 2, m.horizontalAdvance("a...)"), 0}) {
        SCOPED_TRACE(width);
        bool cut = false;
        const QString shown = FitTextInTheMiddle(m, text, width, &cut);
        EXPECT_EQ(cut, width < full);
        if (!cut) {
            EXPECT_EQ(shown, text);
            continue;
        }
        // The text has no dots of its own, so the first "..." is the mark.
        const qsizetype mark = shown.indexOf("...");
        ASSERT_GE(mark, 0) << shown.toStdString();
        EXPECT_TRUE(text.startsWith(shown.left(mark))) << shown.toStdString();
        EXPECT_TRUE(text.endsWith(shown.mid(mark + 3))) << shown.toStdString();
        // Compares the characters kept on each side: "abc...st)" has mark 3 and size 9, so 3
        // against 9 - 3 - 3 = 3.
        EXPECT_GE(mark, shown.size() - mark - 3) << "the beginning's half is never the shorter";
        if (width >= m.horizontalAdvance("a...)")) {
            EXPECT_LE(m.horizontalAdvance(shown), width);
            EXPECT_TRUE(shown.endsWith(")")) << shown.toStdString();
        }
    }
}

TEST(ReportList, ColumnWidthsRoundTripExceptTheFillingLastOne)
{
    // The process id keeps runs at the same time out of each other's settings.
    const std::string app = "KvReportList" + std::to_string(getpid());
    QStandardItemModel model(0, 4);
    auto make = [&] {
        auto v = std::make_unique<QTreeView>();
        v->setModel(&model);
        SetUpReportList(*v);
        v->resize(500, 200);
        return v;
    };
    {
        SettingsStore store(app);
        auto v = make();
        // Nothing is saved under this name yet, so restoring must report false.
        EXPECT_FALSE(RestoreColumnWidths(store, "List", *v));
        v->header()->resizeSection(0, 42);
        v->header()->resizeSection(2, 150);
        ASSERT_TRUE(SaveColumnWidths(store, "List", *v));
    }
    SettingsStore store(app);
    auto v = make();
    // Read before restoring, as the width a fresh view gives a column nobody resized.
    const int defaultWidth = v->header()->sectionSize(1);
    ASSERT_TRUE(RestoreColumnWidths(store, "List", *v));
    EXPECT_EQ(v->header()->sectionSize(0), 42);
    EXPECT_EQ(v->header()->sectionSize(2), 150);
    EXPECT_TRUE(v->header()->stretchLastSection());
    // A value edited by hand: what is not a positive width is left as it is.
    store.WriteString("Columns", "List", "x,-3,77");
    // A fresh view, so column 0 must show the default and not the 42 restored into the previous
    // one; the bad entries don't stop 77 from reaching column 2.
    auto w = make();
    ASSERT_TRUE(RestoreColumnWidths(store, "List", *w));
    EXPECT_EQ(w->header()->sectionSize(0), defaultWidth);
    EXPECT_EQ(w->header()->sectionSize(1), defaultWidth);
    EXPECT_EQ(w->header()->sectionSize(2), 77);
    std::remove(store.FileName().c_str());
}
