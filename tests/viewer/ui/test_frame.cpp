// The Portlume frame driven through its commands and keys on a scripted table.
#include "tests/support/mnemonics.h"
#include "tests/viewer/ui/framefixture.h"

#include "viewer/resources/viewerresources.h"
#include "viewer/ui/optiondlg.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QPaintEvent>
#include <QToolTip>
#include <QHelpEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <filesystem>
#include <map>
#include <sys/stat.h>

using namespace kv::viewer;
using kvtest::Addr;
using kvtest::TcpRowOf;

namespace {

// Drives a viewer window over a scripted agent, settings store and clock, and checks what a user
// would see in rows, menus, dialogs, the clipboard and the log. SetUp() scripts three IPv4 TCP
// records and one UDP record. A test first writes the settings and table changes it needs and then
// calls Start(), because the first fill already depends on both. After that, key presses, commands
// and TimerCycle() change the state, and Idle() lets command states and posted work settle before
// they are read. The strings A, B, L and U name the records in their numeric form and recur in the
// expected rows and log lines.
class Frame : public kvtest::FrameFixture {
protected:
    // The base SetUp() runs first and Start() is deliberately not called here, so that a test can
    // still alter the tables or the stored settings before the window makes its first fill.
    void SetUp() override
    {
        FrameFixture::SetUp();
        // The listener stands last here but comes first in the filled list. Row numbers used by
        // the tests refer to the list: 0 is L, 1 is A, 2 is B and 3 is U. The last value is the
        // state, 5 for ESTABLISHED and 2 for LISTEN.
        agent.tcp = {
            TcpRowOf("10.0.0.5", 47001, "10.0.0.1", 80, 5),
            TcpRowOf("10.0.0.5", 47002, "10.0.0.2", 47999, 5),
            TcpRowOf("0.0.0.0", 47003, "0.0.0.0", 0, 2),
        };
        agent.udp = {{Addr("0.0.0.0"), 47004}};
    }
    // Rows() puts a mark digit and a space before such a text: 0 for unmarked, 1 for new, 2 for
    // changed, 3 for deleted. The log uses a prefix of two characters instead, so the same strings
    // serve both.
    std::string A = "TCP 10.0.0.5:47001 10.0.0.1:80 ESTABLISHED";
    std::string B = "TCP 10.0.0.5:47002 10.0.0.2:47999 ESTABLISHED";
    std::string L = "TCP 0.0.0.0:47003 0.0.0.0:0 LISTEN";
    std::string U = "UDP 0.0.0.0:47004";
};

TEST_F(Frame, FirstFillIsUnmarkedAndLoggedWhenLogIsOn)
{
    // The log setting has to be stored before Start(), otherwise the first fill would be over
    // before the log opened.
    store->WriteInt("Option", "Log", 1);
    Start();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + L, "0 " + A, "0 " + B, "0 " + U}));
    // One start line and four row lines make five. Later tests skip exactly these with log.begin()
    // + 5 when they look at what was logged after the first fill.
    EXPECT_EQ(kvtest::LogMessages(LogPath()),
              (std::vector<std::string>{"= Log start", "  " + L, "  " + A, "  " + B, "  " + U}));
    EXPECT_EQ(frame->windowTitle(), "Portlume");
    EXPECT_FALSE(frame->windowIcon().isNull());
    // The streamed text is evaluated only when the expectation fails, so messages[0] is not
    // touched while the vector is empty.
    EXPECT_TRUE(messages.empty()) << messages[0].toStdString();
}

// An agent that cannot start leaves an empty list that must not pass for a quiet
// machine: the user is told once, and the window keeps working.
TEST_F(Frame, AnAgentThatCannotStartIsReportedOnce)
{
    agent.initFails = true;
    Start();
    EXPECT_TRUE(Rows().empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains("connection table agent")) << messages[0].toStdString();
    // The command must still be accepted without a working agent. The cycle it runs meets the same
    // failure again, and the message count below has to stay at 1.
    ASSERT_TRUE(frame->Router().Execute(ID_UPDATE));
    Idle();
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Frame, CommandStatesFollowTheSettings)
{
    // Numeric is the inverse of the stored Resolve value: Resolve 0 makes the ID_NUMERIC entry
    // below expect a check mark.
    store->WriteInt("Option", "UDP", 0);
    store->WriteInt("Option", "Resolve", 0);
    Start();
    struct State {
        int id;
        bool enabled;
        bool checked;
    };
    // Nothing is selected yet, so Copy and Unselect are expected to be disabled while Select all
    // is enabled. IPv6, TCP and All ports are not stored by this test; their check marks show the
    // values in force without a stored key.
    const State expected[] = {
        {ID_UPDATE, true, false},
        {ID_RUN, true, false},
        {ID_TCP, true, true},
        {ID_UDP, true, false},
        {ID_IPV6, true, true},
        {ID_NUMERIC, true, true},
        {ID_ALLPORTS, true, true},
        {ID_OPTIONS, true, false},
        {ID_LOGGING, true, false},
        {ID_EDIT_COPY, false, false},
        {ID_EDIT_SELECT_ALL, true, false},
        {ID_UNSELECT, false, false},
        {ID_VIEW_TOOLBAR, true, true},
        {ID_VIEW_STATUS_BAR, true, true},
        {ID_APP_ABOUT, true, false},
        {ID_APP_EXIT, true, false},
    };
    for (const State& s : expected) {
        QAction* a = Action(s.id);
        // An assertion and not an expectation, because the next two lines dereference the action.
        ASSERT_NE(a, nullptr) << s.id;
        EXPECT_EQ(a->isEnabled(), s.enabled) << s.id;
        EXPECT_EQ(a->isChecked(), s.checked) << s.id;
    }
    EXPECT_EQ(Rows().size(), 3u) << "no UDP row while UDP is off";
    EXPECT_EQ(frame->RunPaneText(), "");
    EXPECT_EQ(frame->MessagePaneText(), "Ready");
}

TEST_F(Frame, MenusAndToolbarInResourceOrder)
{
    Start();
    std::vector<QString> menus;
    // Each menu becomes one string: its title, a colon, then every item with a space before it and
    // every separator as a bare bar. One comparison thus covers texts, shortcut labels, grouping
    // and order.
    for (QAction* top : frame->menuBar()->actions()) {
        QString line = top->text() + ":";
        for (QAction* a : top->menu()->actions())
            line += a->isSeparator() ? QString("|") : " " + a->text();
        menus.push_back(line);
    }
    EXPECT_EQ(menus,
              (std::vector<QString>{
                  "&View: &Update\tEnter &Run (Continuous update)\tR| &Logging &History...| &Copy\tCtrl+C Select "
                  "&All\tCtrl+A U&nselect\tESC &Filter\tCtrl+F| &Tool bar &Status bar C&olumns| E&xit\tAlt+X",
                  "&Option: &Tcp connections\tT &Udp connections\tU IPv&6 sockets\t6 &Numeric address\tN "
                  "&All ports\tL &Processes\tP| "
                  "&Other options..\tO",
                  "Ho&st: &Connect to...\tCtrl+K &Namespace...\tCtrl+J",
                  "&Connection: &Close...\tDel",
                  "&Help: &About.. &Marks..",
              }));
    QString bar;
    // The filter box sits in the toolbar through an action of its own that has no useful tooltip
    // to compare, so it is recognised by its widget and written as [filter]. The other entries are
    // compared by tooltip.
    for (QAction* a : frame->ToolBar()->actions())
        bar += a->isSeparator()                                             ? QString("|")
               : frame->ToolBar()->widgetForAction(a) == frame->FilterBox() ? QString(" [filter]")
                                                                            : " " + a->toolTip();
    EXPECT_EQ(bar, " Update Continous update| TCP UDP All ports Numeric| Copy Select all| Logging| Other "
                   "options| Version| [filter]");
    EXPECT_EQ(Action(ID_NUMERIC)->statusTip(), "Numeric address, do not resolve.");
}

TEST_F(Frame, RunTogglesTimerPaneAndUpdateCommand)
{
    Start();
    // The counter is only required to grow, not to grow by one, so the test does not depend on how
    // many queries a single cycle makes.
    const int before = agent.queries;
    QTest::keyClick(&View(), Qt::Key_Return); // Update: a refresh cycle
    EXPECT_GT(agent.queries, before);

    QTest::keyClick(&View(), Qt::Key_R);
    Idle();
    EXPECT_TRUE(frame->Running());
    EXPECT_NE(frame->TimerId(), 0);
    EXPECT_EQ(frame->RunPaneText(), "Run");
    EXPECT_TRUE(Action(ID_RUN)->isChecked());
    EXPECT_FALSE(Action(ID_UPDATE)->isEnabled());
    // While the timer runs, Update has to be refused on three paths: Return, Enter on the keypad
    // and a posted command. Idle() gives the posted one its chance to run before the counter is
    // compared.
    const int running = agent.queries;
    QTest::keyClick(&View(), Qt::Key_Return);
    QTest::keyClick(&View(), Qt::Key_Enter, Qt::KeypadModifier);
    frame->Router().Post(ID_UPDATE);
    Idle();
    EXPECT_EQ(agent.queries, running) << "Update ran while running";

    // The same key stops the run. Timer id 0 means that no timer is active, and Update becomes
    // available again.
    QTest::keyClick(&View(), Qt::Key_R);
    Idle();
    EXPECT_FALSE(frame->Running());
    EXPECT_EQ(frame->TimerId(), 0);
    EXPECT_EQ(frame->RunPaneText(), "");
    EXPECT_TRUE(Action(ID_UPDATE)->isEnabled());
}

TEST_F(Frame, TimerCycleMarksNewChangedAndDeletedRows)
{
    // Continue makes the window start in the running state. The deleted mark gets a shorter time
    // than the other two, so that the cycles below can tell the expiry of each kind apart.
    store->WriteInt("Option", "Continue", 1);
    store->WriteInt("Option", "Log", 1);
    store->WriteInt("Option", "SecNew", 20);
    store->WriteInt("Option", "SecSta", 20);
    store->WriteInt("Option", "SecDel", 10);
    Start();
    ASSERT_TRUE(frame->Running());
    EXPECT_EQ(frame->RunPaneText(), "Run");

    const std::string A2 = "TCP 10.0.0.5:47001 10.0.0.1:80 CLOSE_WAIT";
    const std::string C = "TCP 10.0.0.5:47005 10.0.0.3:443 SYN_SENT";
    // State 8 is shown as CLOSE_WAIT and state 3, given to the added record, as SYN_SENT. The
    // change to element 0 comes before the erase, which takes out B at index 1.
    agent.tcp[0].state = 8;                 // A
    agent.tcp.erase(agent.tcp.begin() + 1); // B
    agent.tcp.push_back(TcpRowOf("10.0.0.5", 47005, "10.0.0.3", 443, 3));
    // All three changes are found in this one cycle. B is gone from the agent but keeps its place
    // in the list with mark 3, and C is appended after the UDP row.
    TimerCycle(5);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + L, "2 " + A2, "3 " + B, "0 " + U, "1 " + C}));

    // The deleted row goes once its time is over; the new mark stays for its 20 s.
    TimerCycle(11);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + L, "2 " + A2, "0 " + U, "1 " + C}));
    // The marks were set at second 5. At second 16 they are 11 s old: past the 10 s of the deleted
    // row, within the 20 s of the others. Now, at second 26, they are 21 s old, and the new and
    // changed marks are cleared too.
    TimerCycle(10);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + L, "0 " + A2, "0 " + U, "0 " + C}));

    const auto log = kvtest::LogMessages(LogPath());
    // Three lines for three cycles: each change is logged when it is found, in the order changed,
    // new, deleted. Dropping B after its time and clearing the marks write nothing, or the tail
    // would be longer.
    const std::vector<std::string> tail(log.begin() + 5, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"* " + A2, "+ " + C, "- " + B}));
}

TEST_F(Frame, TogglesRemoveAndAddRowsWithoutMarksOrLogLines)
{
    store->WriteInt("Option", "Continue", 1);
    store->WriteInt("Option", "Log", 1);
    Start();
    // Switching a protocol off takes its rows out at once, without the deleted mark that a
    // vanished connection gets in a timer cycle.
    QTest::keyClick(&View(), Qt::Key_T);
    Idle();
    EXPECT_FALSE(Action(ID_TCP)->isChecked());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + U}));
    // Listening sockets are switched off while TCP is off as well, so nothing changes in the list
    // yet. The effect shows when TCP comes back: A and B return and L does not.
    QTest::keyClick(&View(), Qt::Key_L); // listening sockets off
    QTest::keyClick(&View(), Qt::Key_T);
    Idle();
    // Returning rows are appended after those that stayed, so U now comes first. The order of the
    // first fill is not restored.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + U, "0 " + A, "0 " + B}));
    QTest::keyClick(&View(), Qt::Key_L);
    QTest::keyClick(&View(), Qt::Key_U);
    Idle();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 " + A, "0 " + B, "0 " + L}));
    EXPECT_TRUE(frame->Running()) << "toggles leave the timer alone";
    // After the five lines of the first fill come only the rows that returned, with the blank
    // prefix of an unmarked row. The removals of L, A, B and U leave no line.
    const auto log = kvtest::LogMessages(LogPath());
    EXPECT_EQ(std::vector<std::string>(log.begin() + 5, log.end()),
              (std::vector<std::string>{"  " + A, "  " + B, "  " + L}));
}

TEST_F(Frame, SelectionStaysWithItsRecordsWhenRowsGoAndCome)
{
    Start();
    // Select A and U (rows 1 and 3); the current row is U.
    View().selectionModel()->select(View().Model().index(1, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // This both adds row 3 to the selection and makes it the current row. The select() call before
    // it leaves the current row alone, so both steps are needed to tell selection and current row
    // apart.
    View().selectionModel()->setCurrentIndex(View().Model().index(3, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // One refresh cycle removes L (listening off) and B (gone) and adds C.
    agent.tcp.erase(agent.tcp.begin() + 1);
    agent.tcp.push_back(TcpRowOf("10.0.0.5", 47005, "10.0.0.3", 443, 5));
    // A cycle started by a toggle sets no marks: B disappears at once instead of staying as
    // deleted, and the new connection arrives with mark 0.
    QTest::keyClick(&View(), Qt::Key_L);
    ASSERT_EQ(Rows(), (std::vector<std::string>{"0 " + A, "0 " + U, "0 TCP 10.0.0.5:47005 10.0.0.3:443 ESTABLISHED"}));
    // A moved from row 1 to 0 and U from row 3 to 1. A selection kept by row number would now give
    // U and the added connection. The text is in the resolved form, hence http for port 80 and *
    // for the unspecified address.
    EXPECT_EQ(View().SelectionText(), "TCP 10.0.0.5:47001 10.0.0.1:http ESTABLISHED\nUDP *:47004\n");
    // The current row followed U from 3 to 1.
    EXPECT_EQ(View().currentIndex().row(), 1);
}

TEST_F(Frame, NewRowsScrollIntoViewOnlyWithoutASelection)
{
    // Together with the four scripted records this gives 204 rows, far more than the small window
    // set below can show.
    for (uint32_t i = 0; i < 200; ++i)
        agent.udp.push_back({Addr("127.0.0.1"), 40000 + i});
    store->WriteInt("Option", "Continue", 1);
    Start();
    frame->resize(500, 200);
    // The scroll bar gets its range only once the resize has been laid out, so pending events must
    // run before its maximum is read.
    QCoreApplication::processEvents();
    QScrollBar* bar = View().verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the rows must not all fit";
    bar->setValue(0);
    agent.udp.push_back({Addr("127.0.0.1"), 41000});
    // The added record becomes the last row, so bringing it into view means scrolling from the top
    // to the very end.
    TimerCycle(5);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum()) << "the new last row is not visible";

    bar->setValue(0);
    // Selecting through the selection model does not scroll by itself, so any movement of the bar
    // after this comes from the cycle.
    View().selectionModel()->select(View().Model().index(2, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    agent.udp.push_back({Addr("127.0.0.1"), 41001});
    TimerCycle(5);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 0) << "the list scrolled while the user has a selection";
    // Both added rows must have arrived: 4 scripted, 200 initial and 2 new give 206. Without this
    // check, a cycle that found nothing would also leave the bar at 0.
    EXPECT_EQ(View().Model().rowCount(), 4 + 202);
}

TEST_F(Frame, CopyInResolvedAndNumericForm)
{
    Start();
    ResolveAll({{"10.0.0.5", "me.example"}, {"10.0.0.1", "web.example"}});
    QTest::keyClick(&View(), Qt::Key_A, Qt::ControlModifier);
    // Copy and Unselect depend on the selection, and their enabled state is read only after the
    // idle update has caught up with Ctrl+A.
    Idle();
    EXPECT_TRUE(Action(ID_EDIT_COPY)->isEnabled());
    EXPECT_TRUE(Action(ID_UNSELECT)->isEnabled());
    QTest::keyClick(&View(), Qt::Key_C, Qt::ControlModifier);
    // In the resolved form an unspecified address and port 0 are both written as *, and port 80 as
    // http. Each row ends with a line break, the last one included.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "TCP *:47003 *:* LISTEN\n"
                                                                  "TCP me.example:47001 web.example:http ESTABLISHED\n"
                                                                  "TCP me.example:47002 10.0.0.2:47999 ESTABLISHED\n"
                                                                  "UDP *:47004\n");

    QTest::keyClick(&View(), Qt::Key_N);
    // Two rows, not next to each other, with Ctrl+Insert.
    View().clearSelection();
    // Row 3 is selected before row 1 on purpose: the copied text must follow the order of the
    // list, not the order of selection.
    View().selectionModel()->select(View().Model().index(3, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    View().selectionModel()->select(View().Model().index(1, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(&View(), Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "TCP 10.0.0.5:47001 10.0.0.1:80 ESTABLISHED\n"
                                                                  "UDP 0.0.0.0:47004\n");

    // Esc clears the selection. Select all does not depend on one and must stay enabled.
    QTest::keyClick(&View(), Qt::Key_Escape);
    Idle();
    EXPECT_FALSE(Action(ID_EDIT_COPY)->isEnabled());
    EXPECT_FALSE(Action(ID_UNSELECT)->isEnabled());
    EXPECT_TRUE(Action(ID_EDIT_SELECT_ALL)->isEnabled());
}

TEST_F(Frame, LookupAnswersAreLoggedAndNameTheRows)
{
    store->WriteInt("Option", "Log", 1);
    Start();
    ResolveAll({{"10.0.0.1", "web.example"}});
    const auto log = kvtest::LogMessages(LogPath());
    EXPECT_EQ(std::vector<std::string>(log.begin() + 5, log.end()),
              (std::vector<std::string>{"# 10.0.0.5 Resolve failed (code=2)", "# 10.0.0.1 = web.example",
                                        "# 10.0.0.2 Resolve failed (code=2)"}));
    const kv::CConnItem& a = *View().Model().Record(1);
    EXPECT_EQ(a.remoteName, "web.example");
    // A failed lookup counts as answered: the flag is set while the name stays empty. The address
    // column then falls back to the numeric address, as the last check shows.
    EXPECT_TRUE(a.localResolved);
    EXPECT_EQ(a.localName, "");
    EXPECT_EQ(View().Model().data(View().Model().index(1, 3), Qt::DisplayRole).toString(), "web.example");
    EXPECT_EQ(View().Model().data(View().Model().index(1, 1), Qt::DisplayRole).toString(), "10.0.0.5");
}

// Column widths come back in the next run (their own section; the described ones
// keep their keys), and the last column fills the rest of the width.
TEST_F(Frame, ColumnWidthsAreKeptAndTheLastColumnFills)
{
    Start();
    QHeaderView* h = View().header();
    int last = h->count() - 1;
    // The search for the last visible column stops at section 0, so the index stays valid even if
    // every other section were hidden.
    while (last > 0 && h->isSectionHidden(last))
        --last; // the optional columns that are switched off
    EXPECT_EQ(h->sectionViewportPosition(last) + h->sectionSize(last), View().viewport()->width());
    // Sections 1 and 3 are resized and not the last one, whose width is set by the stretching and
    // would not show whether a stored value came back.
    h->resizeSection(1, 111);
    h->resizeSection(3, 77);
    // close() writes the widths to the store. The frame is then destroyed, so that the second
    // Start() below has to take them from the store.
    frame->close();
    frame.reset();
    // The widths are kept as one comma-separated string with an entry for each column, hidden ones
    // included, so that an entry's position is its column number.
    const QStringList stored = QString::fromStdString(store->GetString("Columns", "ConnList", "")).split(',');
    ASSERT_EQ(stored.size(), kv::kConnColumns);
    EXPECT_EQ(stored[1], "111");
    EXPECT_EQ(stored[3], "77");
    Start();
    EXPECT_EQ(View().header()->sectionSize(1), 111);
    EXPECT_EQ(View().header()->sectionSize(3), 77);
    // The fallback text coming back proves that the key does not exist in these two sections.
    EXPECT_EQ(store->GetString("Window", "Columns", "none"), "none");
    EXPECT_EQ(store->GetString("Option", "ConnList", "none"), "none");
}

// A cell too narrow for its text shows the whole text as a tooltip; one that fits
// shows none.
TEST_F(Frame, ACutCellShowsItsWholeTextAsATooltip)
{
    Start();
    ResolveAll({{"10.0.0.1", "a-rather-long-host-name.web.example"}});
    const QModelIndex cell = View().Model().index(1, 3);
    ASSERT_EQ(View().Model().data(cell, Qt::DisplayRole).toString(), "a-rather-long-host-name.web.example");
    struct Case {
        int width;
        QString tip;
    };
    // The wide case runs first: at 600 pixels the name fits and no tooltip may appear, at 60 it is
    // cut and the full text is expected.
    const Case cases[] = {{600, ""}, {60, "a-rather-long-host-name.web.example"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        View().header()->resizeSection(3, c.width);
        // The tooltip belongs to the whole application. One left from the previous case would be
        // mistaken for the answer to this one.
        QToolTip::hideText();
        QCoreApplication::processEvents();
        const QPoint at = View().visualRect(cell).center();
        // The event is sent directly instead of waiting for the hover delay. It carries the
        // position in viewport coordinates and again in screen coordinates, where the tooltip is
        // placed.
        QHelpEvent e(QEvent::ToolTip, at, View().viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(View().viewport(), &e);
        EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), c.tip);
    }
    // Hidden again so that it does not stay on screen into the next test.
    QToolTip::hideText();
}

// Deselecting a row repaints it across the whole width, also right of the last
// column (where the rows draw their highlight when the columns do not fill it).
TEST_F(Frame, ASelectionChangeRepaintsTheWholeRowWidth)
{
    Start();
    QHeaderView* h = View().header();
    // With stretching on, the last column would reach the right edge and there would be no area
    // beside the columns to check.
    h->setStretchLastSection(false);
    int last = h->count() - 1;
    while (last > 0 && h->isSectionHidden(last))
        --last; // the optional columns that are switched off
    h->resizeSection(last, 40);
    const int end = h->sectionViewportPosition(last) + h->sectionSize(last);
    // Makes sure that more than 20 pixels stay free to the right of the columns; an empty strip
    // would make the final check meaningless.
    ASSERT_LT(end + 20, View().viewport()->width());
    View().selectionModel()->select(View().Model().index(1, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCoreApplication::processEvents();
    View().viewport()->repaint(); // nothing left to paint but what the change asks for

    struct PaintRecorder : QObject {
        QRegion painted;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Adds up the regions of all paint events, since one change may be painted in several
            // steps. Returning false lets the viewport handle the event as usual.
            if (e->type() == QEvent::Paint)
                painted += static_cast<QPaintEvent*>(e)->region();
            return false;
        }
    } recorder;
    // Installed after the selection has been painted, so that the recorder sees the repaint caused
    // by deselecting and not the one before it.
    View().viewport()->installEventFilter(&recorder);
    View().selectionModel()->clearSelection();
    QCoreApplication::processEvents();
    View().viewport()->removeEventFilter(&recorder);
    const QRect row = View().visualRect(View().Model().index(1, 0));
    // visualRect() covers just the cell in column 0, so only its top and height are used. The
    // strip runs from the end of the last column to the right edge of the viewport.
    const QRect strip(end, row.top(), View().viewport()->width() - end, row.height());
    EXPECT_TRUE(recorder.painted.contains(strip)) << strip.x() << "," << strip.y() << " " << strip.width();
}

TEST_F(Frame, ContextMenuOffersToolsOnlyForARemoteAddress)
{
    Start();
    struct Case {
        int row;
        bool tools;
        uint32_t target;
    };
    // Rows with and without a remote address alternate, on, off, off, on, so that a target or an
    // enabled state left over from the previous menu would be noticed.
    const Case cases[] = {{1, true, Addr("10.0.0.1")}, {0, false, 0}, {3, false, 0}, {2, true, Addr("10.0.0.2")}};
    for (const Case& c : cases) {
        const QRect r = View().visualRect(View().Model().index(c.row, 1));
        // The menu is built without being shown, and the caller owns it. Building it also sets the
        // target address that the following checks read.
        std::unique_ptr<QMenu> menu = View().MakeContextMenu(r.center());
        ASSERT_TRUE(menu) << c.row;
        QStringList texts;
        for (QAction* a : menu->actions())
            texts << (a->isSeparator() ? "|" : a->text() + (a->isEnabled() ? "+" : "-"));
        const QString on = c.tools ? "+" : "-";
        EXPECT_EQ(texts, (QStringList{"&Trace" + on, "&Ping" + on, "|", "&Copy+"})) << c.row;
        EXPECT_EQ(View().TargetAddress(), c.target);
        // The router's own state for the Trace command is updated on idle and must agree with the
        // menu item.
        Idle();
        EXPECT_EQ(frame->Router().IsEnabled(ID_TRACE), c.tools);
    }
    // A point 40 pixels below the last row hits no record, and then no menu is made.
    const int below = View().visualRect(View().Model().index(3, 0)).bottom() + 40;
    EXPECT_EQ(View().MakeContextMenu(QPoint(50, below)), nullptr);
}

TEST_F(Frame, RightClickOpensTheMenuOfTheRowUnderThePointer)
{
    Start();
    QStringList shown;
    for (int row : {2, 0}) {
        // sendEvent() below returns only after the menu has closed, so the check is queued
        // beforehand and runs inside the menu's own event loop. Closing the popup there is what
        // lets the test go on.
        QTimer::singleShot(0, [&] {
            QWidget* popup = QApplication::activePopupWidget();
            ASSERT_NE(popup, nullptr);
            for (QAction* a : popup->actions())
                if (!a->isSeparator())
                    shown << a->text() + (a->isEnabled() ? "+" : "-");
            popup->close();
        });
        const QPoint pos = View().visualRect(View().Model().index(row, 1)).center();
        QContextMenuEvent e(QContextMenuEvent::Mouse, pos, View().viewport()->mapToGlobal(pos));
        QCoreApplication::sendEvent(View().viewport(), &e);
        // The target outlives the closed menu, because the command chosen from it may still need
        // the address. Row 0 has to reset it to 0 after row 2 set it.
        EXPECT_EQ(View().TargetAddress(), row == 2 ? Addr("10.0.0.2") : 0u) << row;
    }
    EXPECT_EQ(shown, (QStringList{"&Trace+", "&Ping+", "&Copy+", "&Trace-", "&Ping-", "&Copy+"}));
}

// Alt+letter and a letter in an open menu reach one item: no two items of a menu
// (View > Columns and the row's menu too), nor two titles of the menu bar, share a
// mnemonic.
TEST_F(Frame, NoTwoItemsOfAMenuShareAMnemonic)
{
    Start();
    const QPoint pos = View().visualRect(View().Model().index(2, 1)).center();
    // The row's menu is made on request, so it is handed over separately to be checked along with
    // the menus of the window.
    std::unique_ptr<QMenu> row = View().MakeContextMenu(pos);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(kvtest::MnemonicClashes(*frame, {row.get()}).join("\n").toStdString(), "");
}

// Each command has an id of its own: two commands given one id would share one
// prompt (the second entry of the prompt table is dropped) and one object name.
TEST_F(Frame, EachCommandHasAnIdOfItsOwn)
{
    Start();
    // Maps an object name to the text of the first action that carries it, so that a failure can
    // name both commands.
    std::map<QString, QString> seen;
    QStringList shared;
    for (const QAction* a : frame->findChildren<QAction*>()) {
        // Actions whose object name does not start with this prefix are not commands of the frame
        // and are left out of the comparison.
        if (!a->objectName().startsWith("action"))
            continue;
        // emplace() does not overwrite an existing entry. When the name is already there, added is
        // false and it still points to the earlier text.
        if (auto [it, added] = seen.emplace(a->objectName(), a->text()); !added)
            shared << a->objectName() + ": " + it->second + " and " + a->text();
    }
    EXPECT_EQ(shared.join("\n").toStdString(), "");
}

// A highlighted item of the row's menu puts its prompt in the status bar, enabled
// or not; closing the menu with Esc brings "Ready" back.
TEST_F(Frame, AContextMenuClosedWithEscLeavesNoPrompt)
{
    Start();
    for (int row : {2, 0}) { // a remote address (tools on), none (tools off)
        SCOPED_TRACE(row);
        QString prompt;
        // Queued before the menu opens and run inside its loop. Down highlights the first item,
        // Trace, which is disabled for row 0; its prompt must appear all the same. The prompt is
        // read before Esc closes the menu.
        QTimer::singleShot(0, [&] {
            QWidget* popup = QApplication::activePopupWidget();
            ASSERT_NE(popup, nullptr);
            QTest::keyClick(popup, Qt::Key_Down);
            QCoreApplication::processEvents();
            prompt = frame->statusBar()->currentMessage();
            QTest::keyClick(popup, Qt::Key_Escape);
        });
        const QPoint pos = View().visualRect(View().Model().index(row, 1)).center();
        QContextMenuEvent e(QContextMenuEvent::Mouse, pos, View().viewport()->mapToGlobal(pos));
        QCoreApplication::sendEvent(View().viewport(), &e);
        // Lets the work left over from closing the menu finish before the status bar is read.
        QCoreApplication::processEvents();
        EXPECT_FALSE(prompt.isEmpty()) << "the highlighted item's prompt";
        // The prompt is a temporary message that covers the normal text, so an empty current
        // message means that the normal text can be seen.
        EXPECT_EQ(frame->statusBar()->currentMessage(), "") << "the idle text shows again";
    }
}

// The Menu key (or Shift+F10) shows the current row's menu at that row while the
// row can be seen, and no menu once it is scrolled out of view.
TEST_F(Frame, KeyboardMenuOnlyForAVisibleCurrentRow)
{
    Start();
    View().setCurrentIndex(View().Model().index(2, 0));
    struct Case {
        int height;    // of the view, in rows
        bool scrolled; // the current row scrolled out of view
        bool shown;
    };
    // Ten rows of height show all four records. With a height of one row and the list scrolled to
    // the bottom, row 3 is in view and the current row 2 is not.
    const Case cases[] = {{10, false, true}, {1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scrolled);
        const int rowHeight = View().visualRect(View().Model().index(0, 0)).height();
        // The fixed height includes the header and the frame on both sides, so that the viewport
        // itself is left with the wanted number of rows.
        View().setFixedHeight(View().header()->height() + c.height * rowHeight + 2 * View().frameWidth());
        QCoreApplication::processEvents();
        if (c.scrolled)
            View().scrollToBottom();
        // Checks the setup before the menu is requested: the current row is really in view or
        // really out of it.
        ASSERT_EQ(View().viewport()->rect().intersects(View().visualRect(View().currentIndex())), !c.scrolled);
        // Stands for "no menu was shown"; the timer below replaces it with the position of the
        // popup if there is one.
        QPoint shownAt(-1, -1);
        // A missing popup is a valid result here, so it is tested with a plain if and not
        // asserted.
        QTimer::singleShot(0, [&] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                shownAt = popup->pos();
                popup->close();
            }
        });
        // Where Qt puts a keyboard request: the current item's rectangle, wherever it is.
        const QPoint pos = View().inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
        QContextMenuEvent e(QContextMenuEvent::Keyboard, pos, View().mapToGlobal(pos));
        QCoreApplication::sendEvent(&View(), &e);
        // If no menu opened, the timer is still pending. It must fire now, while the shownAt it
        // refers to still exists.
        QCoreApplication::processEvents(); // the check runs whether or not a menu opened
        if (c.shown) {
            const QRect row = View().visualRect(View().currentIndex());
            // The popup reports its position in screen coordinates, so the row's rectangle is
            // mapped to the screen before the two are compared.
            const QRect onScreen(View().viewport()->mapToGlobal(row.topLeft()), row.size());
            EXPECT_TRUE(onScreen.contains(shownAt)) << shownAt.x() << "," << shownAt.y();
            EXPECT_EQ(View().TargetAddress(), Addr("10.0.0.2"));
        } else {
            EXPECT_EQ(shownAt, QPoint(-1, -1));
        }
    }
}

TEST_F(Frame, ToolsAreStartedOnTheNumericRemoteAddress)
{
    // A recorder that writes its arguments, one per line.
    const std::string out = Path("args");
    const std::string recorder = Path("recorder");
    // The script writes to a temporary name and then renames it. The file that the test waits for
    // thus appears with its full contents and is never read half written.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << ".tmp'\nmv '" << out << ".tmp' '" << out
                            << "'\n";
    chmod(recorder.c_str(), 0755);
    const std::string canary = Path("canary");
    store->WriteString("Option", "ProgTrace", recorder);
    // The parameter holds characters that a shell would act on. If one interpreted the command
    // line, touch would create the canary file, whose absence is checked below.
    store->WriteString("Option", "ProgTraceParm", "-t;touch " + canary + " $(touch " + canary + ")|x");
    store->WriteString("Option", "ProgPingParm", "");
    Start();
    // The row now shows a name, yet the tool must still be given 10.0.0.1.
    ResolveAll({{"10.0.0.1", "web.example"}});

    const QRect r = View().visualRect(View().Model().index(1, 1));
    std::unique_ptr<QMenu> menu = View().MakeContextMenu(r.center());
    ASSERT_TRUE(menu);
    menu->actions().at(0)->trigger(); // Trace
    // The parameter text is split at its spaces and nowhere else, which gives four arguments with
    // ; $ ( ) and | unchanged. The numeric address follows as the fifth.
    EXPECT_EQ(kvtest::WaitForFileText(out), "-t;touch\n" + canary + "\n$(touch\n" + canary + ")|x\n10.0.0.1\n");
    EXPECT_FALSE(std::filesystem::exists(canary));
    // A successful start reports nothing, so the message compared after Ping can only come from
    // Ping.
    EXPECT_TRUE(messages.empty());

    menu->actions().at(1)->trigger(); // Ping: a program that does not exist, no parameter
    EXPECT_EQ(messages, std::vector<QString>{QString::fromStdString(
                            "Can't execute program(2): " + Path("no-such-pinger") + " 10.0.0.1")});
}

TEST_F(Frame, LoggingCheckMarkFollowsTheFileNotTheSetting)
{
    // The directory does not exist, so the log file cannot be opened even though the command turns
    // the setting on.
    store->WriteString("Option", "LogFile", Path("missing-dir/log.txt"));
    Start();
    frame->Router().Execute(ID_LOGGING);
    Idle();
    // Setting and file disagree at this point, and the check mark has to side with the file.
    EXPECT_TRUE(Options().Log);
    EXPECT_FALSE(View().IsLogOpen());
    EXPECT_FALSE(Action(ID_LOGGING)->isChecked());
    frame->Router().Execute(ID_LOGGING); // setting off, nothing to close
    // The path is changed while logging is off. The next command reads it when it opens the file.
    Options().LogFile = LogPath();
    frame->Router().Execute(ID_LOGGING);
    Idle();
    EXPECT_TRUE(Action(ID_LOGGING)->isChecked());
    frame->Router().Execute(ID_LOGGING);
    Idle();
    EXPECT_FALSE(Action(ID_LOGGING)->isChecked());
    // Logging switched on in the middle of a session starts with its start line; the rows already
    // in the list are not written out.
    EXPECT_EQ(kvtest::LogMessages(LogPath()), (std::vector<std::string>{"= Log start", "= Log end"}));
}

// Runs fn on the options dialog once it is shown modally.
void WhenOptionsShown(kv::CViewerFrame& frame, std::function<void(kv::COptionDlg&)> fn)
{
    // The zero timer delays fn until the dialog's own event loop is running. The dialog is the
    // timer's context, so the call is dropped if the dialog goes first. fn is captured by copy at
    // both levels, but whatever it refers to itself must outlive the dialog.
    frame.SetOptionDialogHook([fn](kv::COptionDlg& dlg) { QTimer::singleShot(0, &dlg, [&dlg, fn] { fn(dlg); }); });
}

TEST_F(Frame, OptionsDialogAppliesMarkTimesAndRestartsARunningTimer)
{
    store->WriteInt("Option", "Continue", 1);
    Start();
    EXPECT_EQ(frame->TimerIntervalMs(), 5000);
    const int before = agent.queries;
    // Zero is accepted in all four fields and replaced by a usable value: the three mark times
    // become 10 and the timer interval becomes 1 second.
    WhenOptionsShown(*frame, [](kv::COptionDlg& dlg) {
        for (int id : {IDC_SEC_TIMER, IDC_SEC_NEW, IDC_SEC_STA, IDC_SEC_DEL})
            dlg.Field(id)->setText("0");
        dlg.Button(IDOK)->click();
    });
    // The key press returns only after the dialog has closed, so the results can be checked right
    // away.
    QTest::keyClick(&View(), Qt::Key_O);
    EXPECT_EQ(Options().SecNew, 10);
    EXPECT_EQ(Options().SecSta, 10);
    EXPECT_EQ(Options().SecDel, 10);
    EXPECT_EQ(View().List().secNew, 10) << "mark times reach the list";
    EXPECT_EQ(frame->TimerSeconds(), 1);
    EXPECT_NE(frame->TimerId(), 0);
    EXPECT_EQ(frame->TimerIntervalMs(), 1000) << "the timer takes the new interval at once";
    EXPECT_GT(agent.queries, before) << "a refresh cycle follows OK";
}

TEST_F(Frame, OptionsDialogRefusesLettersAndCancelChangesNothing)
{
    Start();
    bool stayedOpen = false;
    std::vector<QString> dialogMessages;
    WhenOptionsShown(*frame, [&](kv::COptionDlg& dlg) {
        // Messages of the dialog go to a list of its own instead of a message box, which would
        // wait for a user.
        dlg.SetMessageSink([&](const QString& m) { dialogMessages.push_back(m); });
        dlg.Field(IDC_SEC_TIMER)->setText("9x");
        // This value is valid by itself. It must still not be stored, because the timer field is
        // refused and the dialog is then cancelled: SecNew stays at 30.
        dlg.Field(IDC_SEC_NEW)->setText("77");
        dlg.Button(IDOK)->click();
        // Read between OK and Cancel: a refused OK has to leave the dialog open for a correction.
        stayedOpen = dlg.isVisible();
        dlg.Button(IDCANCEL)->click();
    });
    const int before = agent.queries;
    frame->Router().Execute(ID_OPTIONS);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(dialogMessages.size(), 1u);
    EXPECT_EQ(Options().SecNew, 30);
    EXPECT_EQ(frame->TimerSeconds(), 5);
    EXPECT_EQ(agent.queries, before) << "cancel runs no cycle";
    // While stopped a new interval is only stored.
    WhenOptionsShown(*frame, [](kv::COptionDlg& dlg) {
        // The interval reads 12 afterwards while the timer id stays 0: changing the interval must
        // not start a stopped timer.
        dlg.Field(IDC_SEC_TIMER)->setText("12");
        dlg.Button(IDOK)->click();
    });
    frame->Router().Execute(ID_OPTIONS);
    EXPECT_EQ(frame->TimerSeconds(), 12);
    EXPECT_EQ(frame->TimerId(), 0);
}

TEST_F(Frame, CloseSavesEveryKey)
{
    store->WriteInt("Option", "TCP", 7); // any non-zero value is on; written back as 1
    // A stored interval of 0 is not used. It is replaced by 5 when read, and 5 is what gets
    // written back at close.
    store->WriteInt("Option", "SecTimer", 0);
    Start();
    EXPECT_EQ(frame->TimerSeconds(), 5);
    // These four commands move settings away from their starting values, so the keys below show
    // the state at close: UDP 0, Resolve 0 through Numeric, Continue 1 and Log 1.
    frame->Router().Execute(ID_UDP);
    frame->Router().Execute(ID_NUMERIC);
    frame->Router().Execute(ID_RUN);
    frame->Router().Execute(ID_LOGGING);
    frame->close();
    EXPECT_EQ(frame->TimerId(), 0);

    // A second store for the same application reads the values back, so the check covers what was
    // saved and not what the first store object holds.
    kv::SettingsStore reread(store->Application());
    struct Key {
        const char* key;
        int value;
    };
    const Key ints[] = {{"TCP", 1},     {"UDP", 0},     {"Resolve", 0}, {"Listen", 1},   {"SecNew", 30},
                        {"SecSta", 30}, {"SecDel", 30}, {"Log", 1},     {"SecTimer", 5}, {"Continue", 1}};
    // The fallback of -99 is not an expected value, so a key that was never written cannot pass.
    for (const Key& k : ints)
        EXPECT_EQ(reread.GetInt("Option", k.key, -99), k.value) << k.key;
    EXPECT_EQ(reread.GetString("Option", "LogFile", "?"), LogPath());
    EXPECT_EQ(reread.GetString("Option", "ProgTrace", "?"), Path("no-such-tracer"));
    EXPECT_EQ(reread.GetString("Option", "ProgTraceParm", "?"), "-t");
    EXPECT_EQ(reread.GetString("Option", "ProgPing", "?"), Path("no-such-pinger"));
    EXPECT_EQ(reread.GetString("Option", "ProgPingParm", "?"), "-p");
    const QRect g = frame->geometry();
    // The rectangle is stored as left, top, right, bottom, with right and bottom computed as
    // position plus size. QRect::right() would be one less, and the window would shrink by a pixel
    // on each restart.
    EXPECT_EQ(reread.GetString("Window", "Frame", "?"), QString("%1,%2,%3,%4")
                                                            .arg(g.left())
                                                            .arg(g.top())
                                                            .arg(g.left() + g.width())
                                                            .arg(g.top() + g.height())
                                                            .toStdString());

    // Destroying the window ends the log.
    frame.reset();
    const auto log = kvtest::LogMessages(LogPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "= Log start");
    EXPECT_EQ(log.back(), "= Log end");
}

// A session end closes every window, while a dialog may still be open in a loop of
// its own: the dialog ends, the window runs its close sequence, and it can then be
// destroyed as usual.
TEST_F(Frame, ClosingAllWindowsWhileADialogIsOpenRunsTheCloseSequence)
{
    store->WriteInt("Option", "Log", 1);
    for (int command : {ID_OPTIONS, ID_APP_ABOUT}) {
        SCOPED_TRACE(command);
        // The first round saved UDP as 0. It is set back to 1 so that the toggle below switches it
        // off in both rounds.
        store->WriteInt("Option", "UDP", 1);
        Start();
        frame->Router().Execute(ID_UDP); // a change that only the close sequence saves
        QString open;
        // Fires inside the dialog's event loop. The title is taken first, because the dialog is
        // gone once all windows have been closed.
        QTimer::singleShot(0, [&] {
            if (QWidget* w = QApplication::activeModalWidget())
                open = w->windowTitle();
            QApplication::closeAllWindows();
        });
        frame->Router().Execute(command); // returns once its dialog has been closed
        EXPECT_FALSE(open.isEmpty()) << "no dialog was open";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_FALSE(frame->isVisible());
        // The toggle changed the setting in the running window; finding 0 through a new store
        // shows that the close sequence ran and saved it.
        EXPECT_EQ(kv::SettingsStore(store->Application()).GetInt("Option", "UDP", -1), 0);
        frame.reset();
        const auto log = kvtest::LogMessages(LogPath());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "= Log end");
    }
}

TEST_F(Frame, PlacementIsRestoredAtStart)
{
    store->WriteString("Window", "Frame", "40,30,560,390");
    Start();
    // Start() resizes for the other tests; the restored rectangle came first.
    frame.reset();
    // The environment is put together by hand because Start() would resize the window. The old
    // frame is destroyed without close(), which would have written its current rectangle over the
    // stored one.
    kv::ViewerEnv env;
    env.clock = &clock;
    env.agent = &agent;
    env.lookup = &lookups;
    // The previous frame was built on the old session, so it had to be destroyed before the
    // session is replaced here.
    session = std::make_unique<kv::ConnSession>(env);
    frame = std::make_unique<kv::CViewerFrame>(*session, *store);
    ASSERT_TRUE(frame->Create());
    // The stored values are edges, not a size: 560 - 40 gives the width 520 and 390 - 30 the
    // height 360. Only the size is compared, not the position.
    EXPECT_EQ(frame->geometry().size(), QSize(520, 360));
}

TEST_F(Frame, AboutBoxFromMenuAndToolbar)
{
    Start();
    std::vector<QString> seen;
    // Has to be called before each way of opening the box, since opening it blocks until it is
    // closed. The queued function collects the texts and then presses the button that ends the
    // dialog.
    auto closeAbout = [&] {
        QTimer::singleShot(0, [&] {
            QWidget* w = QApplication::activeModalWidget();
            ASSERT_NE(w, nullptr);
            seen.push_back(w->windowTitle());
            for (QLabel* l : w->findChildren<QLabel*>())
                if (!l->text().isEmpty())
                    seen.push_back(l->text());
            w->findChild<QPushButton*>()->click();
        });
    };
    closeAbout();
    Action(ID_APP_ABOUT)->trigger();
    closeAbout();
    // The toolbar button belongs to the same action as the menu item; clicking it tests the second
    // way to the same box.
    auto* button = qobject_cast<QToolButton*>(frame->ToolBar()->widgetForAction(Action(ID_APP_ABOUT)));
    ASSERT_NE(button, nullptr);
    button->click();
    // Each showing adds the title and two non-empty labels, three entries. The second showing
    // therefore starts at index 3.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "About Portlume");
    EXPECT_EQ(seen[1], "Portlume Beta4");
    EXPECT_EQ(seen[3], "About Portlume");
}

} // namespace

// The IPv6 toggle, beside TCP and UDP: key 6 removes the IPv6 rows at once without
// marks or log lines, brings them back unmarked, and the choice is kept in its own
// key at close.
TEST_F(Frame, Ipv6ToggleShowsAndHidesTheIpv6RowsAndIsStoredApart)
{
    // Both arrays start zeroed. any stays that way and is shown as [::]; with its last byte set to
    // 1, loop becomes [::1].
    kv::Ipv6Bytes loop{}, any{};
    loop[15] = 1;
    agent.tcp6 = {{5, loop, 47010, loop, 47011}, {2, any, 47012, {}, 0}};
    agent.udp6 = {{any, 47013}};
    store->WriteInt("Option", "Log", 1);
    Start();
    // In the first fill the IPv6 TCP rows follow the IPv4 ones and come before UDP, and the IPv6
    // UDP row is last.
    const std::vector<std::string> v4 = {"0 " + L, "0 " + A, "0 " + B};
    const std::vector<std::string> v6 = {"0 TCP [::1]:47010 [::1]:47011 ESTABLISHED", "0 TCP [::]:47012 [::]:0 LISTEN"};
    std::vector<std::string> all = v4;
    all.insert(all.end(), v6.begin(), v6.end());
    all.push_back("0 " + U);
    all.push_back("0 UDP [::]:47013");
    EXPECT_EQ(Rows(), all);
    EXPECT_TRUE(Action(ID_IPV6)->isChecked());

    // The number of lines so far is the baseline: it must not grow when the rows go, and whatever
    // follows it later comes from their return.
    const size_t logged = kvtest::LogMessages(LogPath()).size();
    QTest::keyClick(&View(), Qt::Key_6);
    Idle();
    std::vector<std::string> only4 = v4;
    only4.push_back("0 " + U);
    EXPECT_EQ(Rows(), only4);
    EXPECT_FALSE(Action(ID_IPV6)->isChecked());
    EXPECT_EQ(kvtest::LogMessages(LogPath()).size(), logged) << "rows switched off leave no line";

    QTest::keyClick(&View(), Qt::Key_6);
    Idle();
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{"0 " + L, "0 " + A, "0 " + B, "0 " + U, v6[0], v6[1], "0 UDP [::]:47013"}))
        << "back without marks, after the rows that stayed";
    // The returning rows are logged with the blank prefix of unmarked rows, not with the + of a
    // new connection.
    const std::vector<std::string> log = kvtest::LogMessages(LogPath());
    EXPECT_EQ(std::vector<std::string>(log.begin() + std::ptrdiff_t(logged), log.end()),
              (std::vector<std::string>{"  TCP [::1]:47010 [::1]:47011 ESTABLISHED", "  TCP [::]:47012 [::]:0 LISTEN",
                                        "  UDP [::]:47013"}));

    // The third press leaves IPv6 off, so that the saved 0 differs from the state the window
    // started with.
    QTest::keyClick(&View(), Qt::Key_6);
    frame->close();
    kv::SettingsStore reread(store->Application());
    // The fallback -1 tells a missing key from a stored 0: the choice is in the View section and
    // absent from Option.
    EXPECT_EQ(reread.GetInt("View", "IPv6", -1), 0);
    EXPECT_EQ(reread.GetInt("Option", "IPv6", -1), -1) << "the described section keeps its keys";
}

// Trace and Ping on an IPv6 row get its compressed address; a v4-mapped peer is an
// IPv4 host and gets its dotted address; a listener offers no tools.
TEST_F(Frame, ContextMenuToolsTakeAnIpv6PeersAddress)
{
    kv::Ipv6Bytes loop{}, mapped{}, global{};
    loop[15] = 1;
    kv::ParseIpv6("::ffff:10.0.0.9", mapped);
    kv::ParseIpv6("2001:db8::9", global);
    // The IPv4 tables are emptied so that rows 0 to 2 are the three IPv6 records in the order
    // given below.
    agent.tcp.clear();
    agent.udp.clear();
    agent.tcp6 = {{5, loop, 47010, global, 443}, {5, loop, 47011, mapped, 80}, {2, {}, 47012, {}, 0}};
    Start();
    const struct {
        int row;
        std::string target;
    } cases[] = {{0, "2001:db8::9"}, {1, "10.0.0.9"}, {2, ""}};
    for (const auto& c : cases) {
        const QRect r = View().visualRect(View().Model().index(c.row, 1));
        std::unique_ptr<QMenu> menu = View().MakeContextMenu(r.center());
        ASSERT_TRUE(menu) << c.row;
        EXPECT_EQ(View().TargetText(), c.target) << c.row;
        // The numeric IPv4 target stays 0 even for the v4-mapped peer, whose dotted address is
        // found only in TargetText().
        EXPECT_EQ(View().TargetAddress(), 0u) << "no IPv4 address on an IPv6 row";
        EXPECT_EQ(menu->actions().at(0)->isEnabled(), !c.target.empty()) << c.row;
        Idle();
        EXPECT_EQ(frame->Router().IsEnabled(ID_PING), !c.target.empty()) << c.row;
    }
}
