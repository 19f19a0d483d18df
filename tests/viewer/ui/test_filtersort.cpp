// The filter box, sorting by a header click, the count pane and the empty list's
// hint, on the real window over a scripted table.
#include "tests/viewer/ui/framefixture.h"

#include "viewer/resources/viewerresources.h"

#include <QClipboard>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <map>

using namespace kv::viewer;
using kvtest::Addr;
using kvtest::TcpRowOf;

namespace {

// Runs the window over five fixed rows and compares what it shows, as log texts in row order, with
// lists of expected texts. Tests first change the store and the scripted agent's tables, then call
// Start, and after that act through typed keys, clicks, router commands or timer cycles. Start has
// to come after the option writes, since the window begins with those values. Later edits of the
// agent's tables show up with the next reading. The log texts stay numeric when names arrive, so
// the same five strings serve before and after resolving.
class FilterSort : public kvtest::FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        agent.tcp = {
            TcpRowOf("10.0.0.5", 47001, "10.0.0.1", 443, 5),
            TcpRowOf("10.0.0.5", 47002, "192.168.7.20", 22, 11),
            TcpRowOf("0.0.0.0", 47003, "0.0.0.0", 0, 2),
            TcpRowOf("10.0.0.6", 47005, "10.0.0.10", 80, 3),
        };
        agent.udp = {{Addr("0.0.0.0"), 47004}};
    }

    // Starts the window and gives the two remote addresses their names.
    void StartNamed()
    {
        Start();
        ResolveAll({{"10.0.0.1", "web.example.org"}, {"192.168.7.20", "db.internal"}});
        Idle();
    }

    // The rows shown, in the order shown, as their log texts.
    std::vector<std::string> Shown()
    {
        std::vector<std::string> rows;
        const kv::ConnModel& m = View().Model();
        for (int r = 0; r < m.rowCount(); ++r) {
            const kv::CConnItem* item = m.Record(r);
            // ADD_FAILURE with a plain return, because the ASSERT macros cannot be used in a
            // function that returns a value. The caller's comparison then sees the rows collected
            // so far.
            if (!item) {
                ADD_FAILURE() << "row " << r << " has no record";
                return rows;
            }
            // Checks the model's reverse lookup on each call, so a sort or filter that updates one
            // direction of the row mapping and not the other fails here.
            EXPECT_EQ(m.RowOf(*item), r);
            rows.push_back(item->GetLogText());
        }
        return rows;
    }

    // Replaces the filter the way a user does, key by key, so the intermediate texts pass through
    // the box too. An empty text leaves the box just cleared. Idle lets the window catch up before
    // the caller reads the rows.
    void TypeFilter(const QString& text)
    {
        QLineEdit* box = frame->FilterBox();
        box->clear();
        box->setFocus();
        QTest::keyClicks(box, text);
        Idle();
    }

    // Sends a real click to the header's viewport, the widget that receives mouse events in a Qt
    // scroll area. The point lies a few pixels inside the section, off the boundary that can act
    // as a resize grip.
    void ClickHeader(int column)
    {
        QHeaderView* h = View().header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(column) + 5, h->height() / 2));
        Idle();
    }

    // The pane reads "6 rows, ..." without a filter and "1 of 6 rows, ..." with one.
    QString Counts() { return frame->CountPane()->text(); }

    // Expected texts, named for use in the lists below. They hold numbers where the cells show
    // names: A ends in 443 here while its cell reads https. A UDP row has neither a remote end nor
    // a state.
    std::string A = "TCP 10.0.0.5:47001 10.0.0.1:443 ESTABLISHED";
    std::string B = "TCP 10.0.0.5:47002 192.168.7.20:22 TIME_WAIT";
    std::string L = "TCP 0.0.0.0:47003 0.0.0.0:0 LISTEN";
    std::string D = "TCP 10.0.0.6:47005 10.0.0.10:80 SYN_SENT";
    std::string U = "UDP 0.0.0.0:47004";
};

TEST_F(FilterSort, FilterTextsAgainstFixedRows)
{
    // Logging must be on before the start, or there would be no log whose length could be compared
    // at the end.
    store->WriteInt("Option", "Log", 1);
    StartNamed();
    ASSERT_EQ(Shown(), (std::vector<std::string>{L, A, B, D, U}));
    // Taken once the names are in, so that nothing but the filtering lies between this count and
    // the last check.
    const size_t logLines = kvtest::LogMessages(LogPath()).size();
    const struct {
        const char* filter;
        std::vector<std::string> rows;
    } cases[] = {
        {"", {L, A, B, D, U}},
        // free text, without regard to case, in the cells as shown
        {"47002", {B}},
        {"WEB.example", {A}},
        {"estab", {A}},
        {"https", {A}},
        {"10.0.0.5:47001", {A}},
        {"10.0.0.1", {D}}, // A's 10.0.0.1 shows as its name; D's 10.0.0.10 holds the text
        // typed forms
        {"port 443", {A}},
        {"port :80", {D}},
        {"port ssh", {B}},
        {"port 47003", {L}},
        {"port 47004", {U}},
        {"host 10.0.0.1", {A}},
        {"host 10.0.0.0/24", {A, B, D}},
        {"host 0.0.0.0", {L, U}},
        {"host example.org", {A}},
        {"host db.internal", {B}},
        {"host example", {}},
        {"state time-wait", {B}},
        {"state LISTENING", {L}},
        {"state syn_sent", {D}},
        {"state nonsense", {}},
        {"tcp", {L, A, B, D}},
        {"udp", {U}},
        // combinations: every word must match
        {"TCP State ESTABLISHED port 443", {A}},
        {"tcp 10.0.0.5", {A, B}},
        {"udp port 443", {}},
        {"host 10.0.0.0/8 state syn-sent", {D}},
        // a typed form still waiting for its value is left out
        {"tcp port", {L, A, B, D}},
        {"nomatch", {}},
    };
    for (const auto& c : cases) {
        TypeFilter(QString::fromLatin1(c.filter));
        EXPECT_EQ(Shown(), c.rows) << "filter \"" << c.filter << "\"";
        // Filtering hides rows in the model; the five records behind it have to stay, since marks,
        // counts and the log work on them.
        EXPECT_EQ(View().List().Count(), 5u) << "the filter touched the records";
    }
    EXPECT_EQ(kvtest::LogMessages(LogPath()).size(), logLines) << "the filter wrote to the log";
}

// The host form in both families: an IPv6 address or prefix finds IPv6 rows only,
// an IPv4 one finds IPv4 rows and the v4-mapped ends of IPv6 rows, never the
// all-zero IPv4 field an IPv6 record leaves unused.
TEST_F(FilterSort, HostFormsOfBothFamilies)
{
    auto v6 = [](const char* text) {
        kv::Ipv6Bytes a{};
        EXPECT_TRUE(kv::ParseIpv6(text, a)) << text;
        return a;
    };
    // Fields are state, local address and port, remote address and port. The middle row has
    // v4-mapped addresses at both ends, so it has to answer to IPv4 host forms as well as to ::/0.
    agent.tcp6 = {
        {5, v6("::1"), 47010, v6("::1"), 7010},
        {5, v6("::ffff:10.0.0.1"), 47011, v6("::ffff:10.0.0.9"), 8080},
        {5, v6("2001:db8::5"), 47012, v6("2001:db8:1::9"), 22},
    };
    Start();
    const std::vector<std::string> all = Shown();
    // Five rows from SetUp and the three added here.
    ASSERT_EQ(all.size(), 8u);
    // Finds a row's text by its local port, so the test need not spell out how IPv6 addresses are
    // written. The colon and the space around the number stop 7010 from matching inside 47010.
    auto row = [&all](int localPort) {
        for (const std::string& r : all)
            if (r.find(":" + std::to_string(localPort) + " ") != std::string::npos)
                return r;
        ADD_FAILURE() << "no row with local port " << localPort;
        return std::string();
    };
    const std::string loop = row(47010), mapped = row(47011), global = row(47012);
    const struct {
        const char* filter;
        std::vector<std::string> rows;
    } cases[] = {
        {"host ::1", {loop}},
        {"host 2001:db8::/32", {global}},
        {"host 2001:db8:1::/48", {global}}, // its remote end
        {"host 2001:db8:2::/48", {}},
        {"host ::/0", {loop, mapped, global}},
        {"host 10.0.0.1", {A, mapped}},
        {"host 10.0.0.9", {mapped}},
        {"host 0.0.0.0", {L, U}},
        {"host ::1 port 7010", {loop}},
    };
    for (const auto& c : cases) {
        TypeFilter(QString::fromLatin1(c.filter));
        EXPECT_EQ(Shown(), c.rows) << "filter \"" << c.filter << "\"";
    }
}

// The reference order of the rows, from the records' own values: numbers by value,
// names by text; cells that a UDP row leaves empty come first. Ties keep the list's
// order.
std::vector<std::string> ReferenceOrder(const kv::CConnList& list, int column, bool ascending)
{
    // The pointers refer into the list passed in, so it must not change while the order is being
    // worked out.
    struct Row {
        const kv::CConnItem* item;
        size_t place;
    };
    std::vector<Row> rows;
    for (const kv::CConnItem& item : list.Items())
        rows.push_back({&item, rows.size()});
    auto key = [column](const kv::CConnItem& i) -> std::pair<long long, std::string> {
        const bool tcp = i.IsTcp();
        switch (column) {
        case kv::COL_PROTO: return {0, tcp ? "TCP" : "UDP"};
        case kv::COL_LOCAL: return {ntohl(i.localAddr), ""};
        case kv::COL_LOCAL_PORT: return {i.localPort, ""};
        // The -1 puts UDP rows before L, whose remote address is 0. Without the signed cast, -1
        // would turn into the largest unsigned 32-bit value and sort last.
        case kv::COL_REMOTE: return {tcp ? (long long)ntohl(i.remoteAddr) : -1, ""};
        case kv::COL_REMOTE_PORT: return {tcp ? i.remotePort : -1, ""};
        default: return {tcp ? 0 : -1, tcp ? QString(kv::TcpStateName(uint32_t(i.state))).toLower().toStdString() : ""};
        }
    };
    // Descending swaps the operands and does not reverse the result. Equal rows therefore keep the
    // list's order both ways: by protocol descending, UDP comes first and the TCP rows still
    // follow in list order.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return ascending ? key(*a.item) < key(*b.item) : key(*b.item) < key(*a.item);
    });
    std::vector<std::string> texts;
    for (const Row& r : rows)
        texts.push_back(r.item->GetLogText());
    return texts;
}

// Each column both ways, through a timer cycle that adds rows and changes a state,
// one that removes rows (their deleted rows keep their places) and one in which the
// deleted rows go. Numeric, so that every cell is the record's own value.
TEST_F(FilterSort, SortByEachColumnBothWaysThroughCycles)
{
    store->WriteInt("Option", "Continue", 1);
    store->WriteInt("Option", "Resolve", 0);
    store->WriteInt("Option", "SecDel", 10);
    // Copies of the starting tables. Each round below edits the agent's tables, and the next has
    // to begin from the same five rows.
    const std::vector<kv::KernelTcpRow> tcp = agent.tcp;
    const std::vector<kv::KernelUdpRow> udp = agent.udp;
    Start();
    // The described columns; the process and figure columns sort by the same cell
    // comparison, and the figures the kernel gives change under the test.
    for (int column = 0; column < kv::kRowTextColumns; ++column) {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE("column " + std::to_string(column) + (ascending ? " ascending" : " descending"));
            agent.tcp = tcp;
            agent.udp = udp;
            frame->Router().Execute(ID_RUN); // off: Update is enabled again
            // The manual update brings the list back to the five starting rows. The counts of 8
            // and 6 further down hold only if nothing of the previous round is left.
            frame->Router().Execute(ID_UPDATE);
            frame->Router().Execute(ID_RUN);
            Idle();
            // The sort is set before the tables change, so the cycles below test rows being placed
            // into a list that is already sorted.
            View().SetSort({column, ascending ? kv::ConnSortOrder::Ascending : kv::ConnSortOrder::Descending});
            EXPECT_EQ(Shown(), ReferenceOrder(View().List(), column, ascending));

            // Adds (one equal to an existing row in most columns) and a state change.
            agent.tcp.push_back(TcpRowOf("10.0.0.2", 47006, "10.0.0.1", 443, 5));
            // Its state equals the one the first row changes to in this same cycle, which makes a
            // tie in the state column. The UDP row added next shares its local address with two
            // TCP rows.
            agent.tcp.push_back(TcpRowOf("10.0.0.9", 22, "172.16.0.1", 50000, 8));
            agent.udp.push_back({Addr("10.0.0.5"), 53});
            agent.tcp[0].state = 8;
            TimerCycle(5);
            EXPECT_EQ(Shown(), ReferenceOrder(View().List(), column, ascending)) << "after adds";

            agent.tcp.erase(agent.tcp.begin() + 1);
            agent.udp.erase(agent.udp.begin());
            TimerCycle(5);
            EXPECT_EQ(Shown(), ReferenceOrder(View().List(), column, ascending)) << "after removals";
            // Five rows and three added make eight; the two just removed still count while they
            // are shown as deleted.
            EXPECT_EQ(View().List().Count(), 8u);

            // Eleven seconds exceed the SecDel of 10, so the two deleted rows go and six remain.
            TimerCycle(11);
            EXPECT_EQ(Shown(), ReferenceOrder(View().List(), column, ascending)) << "after the deleted rows went";
            EXPECT_EQ(View().List().Count(), 6u);
        }
    }
}

// Clicks on one column go through ascending, descending and unsorted. A click on another column
// starts again at ascending, whatever the sort was before.
TEST_F(FilterSort, HeaderClicksStepTheSortAndTheChoiceIsStored)
{
    StartNamed();
    const std::vector<std::string> listOrder{L, A, B, D, U};
    ASSERT_EQ(Shown(), listOrder);
    EXPECT_FALSE(View().header()->isSortIndicatorShown());

    ClickHeader(kv::COL_LOCAL_PORT);
    EXPECT_EQ(Shown(), (std::vector<std::string>{A, B, L, U, D}));
    EXPECT_TRUE(View().header()->isSortIndicatorShown());
    EXPECT_EQ(View().header()->sortIndicatorSection(), kv::COL_LOCAL_PORT);
    EXPECT_EQ(View().header()->sortIndicatorOrder(), Qt::AscendingOrder);
    ClickHeader(kv::COL_LOCAL_PORT);
    EXPECT_EQ(Shown(), (std::vector<std::string>{D, U, L, B, A}));
    EXPECT_EQ(View().header()->sortIndicatorOrder(), Qt::DescendingOrder);
    ClickHeader(kv::COL_LOCAL_PORT);
    EXPECT_EQ(Shown(), listOrder) << "a third click gives the list's order back";
    EXPECT_FALSE(View().header()->isSortIndicatorShown());

    // Cells sort as shown: UDP's empty cell, "*", numbers, then names.
    ClickHeader(kv::COL_REMOTE);
    EXPECT_EQ(Shown(), (std::vector<std::string>{U, L, D, B, A}));
    ClickHeader(kv::COL_STATE);
    EXPECT_EQ(Shown(), (std::vector<std::string>{U, A, L, D, B}));
    frame->close();
    // Column number and direction; closing the window is what writes it.
    EXPECT_EQ(store->GetString("Sort", "ConnList", ""), "5,ascending");

    // The next start sorts the same way; a stored text that names no sort leaves
    // the list's order.
    frame.reset();
    Start();
    EXPECT_EQ(View().Sort(), (kv::ConnSort{kv::COL_STATE, kv::ConnSortOrder::Ascending}));
    for (const char* bad : {"99,ascending", "2,upwards", "x,ascending", "-1,descending", ""}) {
        frame.reset();
        // Written once the old window is gone, because a closing window stores its own sort under
        // this key. The texts cover a column too high, an unknown direction, a column that is no
        // number, a negative one and nothing at all.
        store->WriteString("Sort", "ConnList", bad);
        Start();
        EXPECT_FALSE(View().Sort().Active()) << bad;
        EXPECT_EQ(Shown(), listOrder) << bad;
    }
}

// A name that arrives while sorted by that column moves its row there.
TEST_F(FilterSort, ANameArrivingMovesItsRowInASortedOrFilteredList)
{
    Start();
    View().SetSort({kv::COL_REMOTE, kv::ConnSortOrder::Descending});
    TypeFilter("tcp");
    ASSERT_EQ(Shown(), (std::vector<std::string>{B, D, A, L}));
    ResolveAll({{"10.0.0.1", "web.example.org"}, {"192.168.7.20", "db.internal"}});
    Idle();
    // A moves from third to first as web.example.org, B follows as db.internal, and D, which got
    // no name, drops below both.
    EXPECT_EQ(Shown(), (std::vector<std::string>{A, B, D, L}));
    TypeFilter("host example.org");
    EXPECT_EQ(Shown(), (std::vector<std::string>{A}));
}

TEST_F(FilterSort, CountsAfterEachCycle)
{
    store->WriteInt("Option", "Continue", 1);
    // Deleted rows last 10 seconds and the other two marks 20, so the cycles below can end one
    // kind while the others are still there.
    store->WriteInt("Option", "SecDel", 10);
    store->WriteInt("Option", "SecNew", 20);
    store->WriteInt("Option", "SecSta", 20);
    Start();
    EXPECT_EQ(Counts(), "5 rows, 0 new, 0 changed, 0 deleted");
    agent.tcp.push_back(TcpRowOf("10.0.0.2", 47006, "10.0.0.1", 443, 5));
    agent.tcp[0].state = 8;
    TimerCycle(5);
    EXPECT_EQ(Counts(), "6 rows, 1 new, 1 changed, 0 deleted");
    agent.tcp.erase(agent.tcp.begin() + 1);
    agent.udp.clear();
    TimerCycle(5);
    EXPECT_EQ(Counts(), "6 rows, 1 new, 1 changed, 2 deleted");
    TypeFilter("udp");
    EXPECT_EQ(Counts(), "1 of 6 rows, 1 new, 1 changed, 2 deleted") << "marks count every row, shown or not";
    // By now the deletions are 11 seconds old and over their limit, while the new and changed
    // marks are 16 seconds old and stay. The filter "udp" shows nothing, as its one match was a
    // deleted row.
    TimerCycle(11);
    EXPECT_EQ(Counts(), "0 of 4 rows, 1 new, 1 changed, 0 deleted");
    // Takes the remaining marks to 26 seconds, past their 20.
    TimerCycle(10);
    EXPECT_EQ(Counts(), "0 of 4 rows, 0 new, 0 changed, 0 deleted");
    frame->Router().Execute(ID_RUN);
    // Switching TCP off removes the four rows left; UDP is still on, but its table was emptied
    // above.
    frame->Router().Execute(ID_TCP);
    Idle();
    EXPECT_EQ(Counts(), "0 of 0 rows, 0 new, 0 changed, 0 deleted");
}

TEST_F(FilterSort, TheLegendIsOnTheCountPaneAndInTheHelpMenu)
{
    // A value set here on purpose: finding "12 s" in both texts shows that the legend is built
    // from the option.
    store->WriteInt("Option", "SecNew", 12);
    Start();
    const QString tip = frame->CountPane()->toolTip();
    for (const char* part : {"mark_new.png", "New: appeared in the last 12 s", "mark_state.png",
                             "Changed:", "mark_deleted.png", "Deleted:"})
        EXPECT_TRUE(tip.contains(QLatin1String(part))) << part << " in " << tip.toStdString();

    QString shown;
    // Has to be queued before the trigger, which does not return while the modal box is open. The
    // timer fires inside the box's own event loop, reads the text and presses the button; without
    // that click the test would hang.
    QTimer::singleShot(0, [&] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        shown = w->windowTitle() + "|" + w->findChild<QLabel*>("Legend")->text();
        w->findChild<QPushButton*>()->click();
    });
    Action(ID_MARKS_HELP)->trigger();
    EXPECT_TRUE(shown.startsWith("Marks|")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("New: appeared in the last 12 s")) << shown.toStdString();
}

// Tells whether a viewport paints anything besides its background: the image starts out in the
// base colour, and one differing pixel is enough. Rows would count as well, so it says something
// about the hint only when the list is empty.
bool DrawsSomething(QWidget* viewport)
{
    QImage image(viewport->size(), QImage::Format_ARGB32);
    const QColor base = viewport->palette().color(QPalette::Base);
    image.fill(base);
    viewport->render(&image);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != base)
                return true;
    return false;
}

TEST_F(FilterSort, TheEmptyListSaysWhy)
{
    // What must be in place before the window starts goes in setUp, what needs a running window in
    // afterStart. The hint's first line is the same throughout and a second one, where present,
    // gives the reason.
    const struct {
        const char* name;
        std::function<void()> setUp; // before the start
        std::function<void()> afterStart;
        QStringList hint;
    } cases[] = {
        {"no connections", [this] { agent.tcp.clear(), agent.udp.clear(); }, nullptr, {"No connections"}},
        {"filtered out",
         nullptr,
         [this] { TypeFilter("port 9"); },
         {"No connections", "No row matches the filter \"port 9\"."}},
        {"TCP and UDP off",
         [this] {
             store->WriteInt("Option", "TCP", 0);
             store->WriteInt("Option", "UDP", 0);
         },
         nullptr,
         {"No connections", "TCP and UDP connections are both switched off (Option menu)."}},
        {"agent fails",
         [this] { agent.initFails = true; },
         nullptr,
         {"No connections", "The connection table agent libkvmib.so could not be loaded."}},
        {"agent stops answering",
         [this] { agent.queriesFail = true; },
         nullptr,
         {"No connections", "The connection table agent did not answer."}},
    };
    const std::vector<kv::KernelTcpRow> tcp = agent.tcp;
    const std::vector<kv::KernelUdpRow> udp = agent.udp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old window goes before the tables are restored, and the filter typed in one case
        // goes with it. The flags and options are put back too, so that no case inherits the
        // reason of the one before.
        frame.reset();
        agent.tcp = tcp;
        agent.udp = udp;
        agent.initFails = false;
        agent.queriesFail = false;
        store->WriteInt("Option", "TCP", 1);
        store->WriteInt("Option", "UDP", 1);
        // Calling an empty std::function throws, hence the test for the cases that leave one out.
        if (c.setUp)
            c.setUp();
        Start();
        if (c.afterStart)
            c.afterStart();
        EXPECT_EQ(View().Model().rowCount(), 0);
        EXPECT_EQ(View().EmptyHint(), c.hint);
        EXPECT_TRUE(DrawsSomething(View().viewport())) << "the hint is not drawn";
    }
}

TEST_F(FilterSort, CopyTakesTheRowsShownInTheOrderShown)
{
    StartNamed();
    View().setFocus();
    QTest::keyClick(&View(), Qt::Key_A, Qt::ControlModifier); // every row
    Idle();
    // Sorting and filtering come after the selection, so the copy shows that selected rows stay
    // selected when they move, and that hidden ones are left out.
    View().SetSort({kv::COL_LOCAL_PORT, kv::ConnSortOrder::Descending});
    TypeFilter("tcp 10.0.0");
    ASSERT_EQ(Shown(), (std::vector<std::string>{D, B, A}));
    // Emptied so that text from an earlier copy cannot satisfy the check.
    QGuiApplication::clipboard()->clear();
    // Ctrl+C from the filter box copies rows too, the rows still selected and shown.
    QTest::keyClick(frame->FilterBox(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "TCP 10.0.0.6:47005 10.0.0.10:http SYN_SENT\n"
              "TCP 10.0.0.5:47002 db.internal:ssh TIME_WAIT\n"
              "TCP 10.0.0.5:47001 web.example.org:https ESTABLISHED\n");
    // Rows the filter hid are not selected when it shows them again.
    TypeFilter("");
    // L and U are visible again but no longer selected, so the same three rows are expected, still
    // by descending port.
    frame->Router().Execute(ID_EDIT_COPY);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "TCP 10.0.0.6:47005 10.0.0.10:http SYN_SENT\n"
              "TCP 10.0.0.5:47002 db.internal:ssh TIME_WAIT\n"
              "TCP 10.0.0.5:47001 web.example.org:https ESTABLISHED\n");
}

TEST_F(FilterSort, KeysInTheFilterBoxAndInTheFilteredList)
{
    Start();
    View().setFocus();
    QTest::keyClick(&View(), Qt::Key_F, Qt::ControlModifier);
    Idle();
    QLineEdit* box = frame->FilterBox();
    EXPECT_EQ(frame->focusWidget(), box);
    // Letters that are commands in the list are text in the box.
    QTest::keyClicks(box, "tunlro T");
    Idle();
    EXPECT_EQ(box->text(), "tunlro T");
    // Had a letter reached the list as a command, one of these options or the running state would
    // have flipped.
    EXPECT_TRUE(Options().TCP && Options().UDP && Options().Resolve && Options().Listen);
    EXPECT_FALSE(frame->Running());
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_EQ(box->text(), "") << "Esc clears the filter";
    EXPECT_EQ(View().FilterText(), "");
    EXPECT_EQ(frame->focusWidget(), box);
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_EQ(frame->focusWidget(), &View()) << "Esc in an empty box goes back to the list";

    // Arrow keys walk the rows shown, in the order shown.
    View().SetSort({kv::COL_LOCAL_PORT, kv::ConnSortOrder::Descending});
    QTest::keyClick(&View(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(box, "tcp");
    QTest::keyClick(box, Qt::Key_Return);
    Idle();
    EXPECT_EQ(frame->focusWidget(), &View()) << "Enter goes on to the rows";
    ASSERT_EQ(Shown(), (std::vector<std::string>{D, L, B, A}));
    // Gives the walk a known start at D. Four steps down over four rows end with A twice, as the
    // last row holds the selection.
    View().setCurrentIndex(View().Model().index(0, 0));
    std::vector<std::string> walked;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(&View(), Qt::Key_Down);
        walked.push_back(View().Model().Record(View().currentIndex().row())->GetLogText());
    }
    EXPECT_EQ(walked, (std::vector<std::string>{L, B, A, A}));
    QTest::keyClick(&View(), Qt::Key_Up);
    EXPECT_EQ(View().Model().Record(View().currentIndex().row())->GetLogText(), B);
    // One row only, so moving with the arrow keys replaces the selection. The address is numeric
    // because no names were delivered here, while port 22 still shows as ssh.
    EXPECT_EQ(View().SelectionText(), "TCP 10.0.0.5:47002 192.168.7.20:ssh TIME_WAIT\n");
}

} // namespace
