// The window's additions beside the described columns: the Process column and its
// Option menu toggle, the figure columns of View > Columns, their tool tips, and
// sockets that end between two updates shown as deleted rows as they end.
#include "tests/viewer/ui/framefixture.h"
#include "viewer/engine/destroywatch.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QMenuBar>
#include <QToolTip>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <deque>

using namespace kvtest;

namespace {

class ProcessColumn : public FrameFixture {
protected:
    // The tool tip over a cell of a row, or "" when none shows.
    QString TipAt(int row, int column)
    {
        QToolTip::hideText();
        const QModelIndex cell = View().Model().index(row, column);
        const QPoint at = View().visualRect(cell).center();
        QHelpEvent e(QEvent::ToolTip, at, View().viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(View().viewport(), &e);
        const QString tip = QToolTip::isVisible() ? QToolTip::text() : QString();
        QToolTip::hideText();
        return tip;
    }
    QAction* ColumnAction(int column)
    {
        return frame->findChild<QAction*>(QString("action%1").arg(kv::viewer::ID_COLUMN_FIRST + column - kv::COL_RTT));
    }
};

// A UDP socket's destroy notification, readable on a real descriptor so that the
// window's event loop sees it.
struct WindowKernel {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::deque<std::vector<char>> queue;
    bool refuse = false;
    ~WindowKernel() { ::close(fd); }
    void TellUdpEnd(uint16_t port)
    {
        std::vector<char> m(NLMSG_SPACE(sizeof(inet_diag_msg)) + RTA_SPACE(1));
        auto* h = reinterpret_cast<nlmsghdr*>(m.data());
        h->nlmsg_len = uint32_t(m.size());
        h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        d->idiag_family = AF_INET;
        d->idiag_state = 7;
        d->id.idiag_sport = htons(port);
        auto* a = reinterpret_cast<rtattr*>(m.data() + NLMSG_SPACE(sizeof(inet_diag_msg)));
        a->rta_type = INET_DIAG_PROTOCOL;
        a->rta_len = RTA_LENGTH(1);
        *reinterpret_cast<uint8_t*>(RTA_DATA(a)) = IPPROTO_UDP;
        queue.push_back(std::move(m));
        const uint64_t one = 1;
        EXPECT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
    }
    std::unique_ptr<kv::DestroyWatch> Watch()
    {
        kv::DestroyWatch::Calls c;
        c.open = [this] {
            if (refuse) {
                errno = EACCES;
                return -1;
            }
            return fd;
        };
        c.recv = [this](int, void* buffer, size_t length, int) -> ssize_t {
            if (queue.empty()) {
                uint64_t n;
                if (::read(fd, &n, sizeof n) < 0) // readable no more
                    n = 0;
                errno = EAGAIN;
                return -1;
            }
            std::vector<char> m = std::move(queue.front());
            queue.pop_front();
            std::memcpy(buffer, m.data(), std::min(length, m.size()));
            return ssize_t(m.size());
        };
        c.close = [](int) {};
        return std::make_unique<kv::DestroyWatch>(std::move(c));
    }
};

} // namespace

// Processes (key P) shows and hides the Process column and is kept in its own
// key; each figure column of View > Columns likewise. The row texts, the copy
// and the log never change with them.
TEST_F(ProcessColumn, TogglesShowTheColumnsAndAreKeptInTheirOwnKeys)
{
    agent.tcp = {TcpRowOf("10.0.0.5", 1042, "10.0.0.1", 80, 5)};
    Start();
    QHeaderView* h = View().header();
    EXPECT_TRUE(Checked(kv::viewer::ID_PROCESSES));
    EXPECT_FALSE(h->isSectionHidden(kv::COL_PROCESS));
    for (int c = kv::COL_RTT; c < kv::kConnColumns; ++c) {
        EXPECT_TRUE(h->isSectionHidden(c)) << c;
        ASSERT_NE(ColumnAction(c), nullptr) << c;
        EXPECT_FALSE(ColumnAction(c)->isChecked());
    }

    frame->Router().Execute(kv::viewer::ID_PROCESSES);
    Idle();
    EXPECT_FALSE(Checked(kv::viewer::ID_PROCESSES));
    EXPECT_TRUE(h->isSectionHidden(kv::COL_PROCESS));
    ColumnAction(kv::COL_RETRANS)->trigger();
    EXPECT_FALSE(h->isSectionHidden(kv::COL_RETRANS));
    View().selectAll();
    EXPECT_EQ(View().SelectionText(), "TCP 10.0.0.5:1042 10.0.0.1:http ESTABLISHED\n");

    frame->close();
    frame.reset();
    EXPECT_EQ(store->GetInt("View", "Processes", -1), 0);
    EXPECT_EQ(store->GetInt("View", "RetransColumn", -1), 1);
    EXPECT_EQ(store->GetInt("View", "RttColumn", -1), 0);
    EXPECT_EQ(store->GetString("Option", "Processes", "none"), "none") << "the described section keeps its keys";
    Start();
    EXPECT_TRUE(View().header()->isSectionHidden(kv::COL_PROCESS));
    EXPECT_FALSE(View().header()->isSectionHidden(kv::COL_RETRANS));
}

// A Process cell shows the owner or "-", and its tool tip says why there is none;
// a TCP row's tool tip carries its figures.
TEST_F(ProcessColumn, CellsAndToolTipsTellTheOwnerOrWhyNot)
{
    agent.tcp = {TcpRowOf("10.0.0.5", 1042, "10.0.0.1", 80, 5), TcpRowOf("10.0.0.5", 1043, "10.0.0.1", 80, 5)};
    Start();
    kv::CConnItem& a = *View().Model().Record(0);
    kv::CConnItem& b = *View().Model().Record(1);
    a.extra.Make().owner = kv::OwnerState::Found;
    a.extra.Make().pid = 4242;
    a.extra.Make().program = "curl";
    b.extra.Make().owner = kv::OwnerState::OtherUser;
    b.extra.Make().uid = 1001;
    b.extra.MakeFigures().known = true;
    b.extra.MakeFigures().rttUs = 40100;
    b.extra.MakeFigures().rttVarUs = 250;
    b.extra.MakeFigures().retrans = 3;
    b.extra.MakeFigures().bytesSent = 1520;
    b.extra.MakeFigures().bytesReceived = 38211;
    EXPECT_EQ(View().Model().data(View().Model().index(0, kv::COL_PROCESS), Qt::DisplayRole).toString(), "curl (4242)");
    EXPECT_EQ(View().Model().data(View().Model().index(1, kv::COL_PROCESS), Qt::DisplayRole).toString(), "-");
    EXPECT_EQ(TipAt(0, kv::COL_PROCESS), "");
    EXPECT_EQ(TipAt(1, kv::COL_PROCESS),
              "Another user's process (uid 1001) holds this socket\n"
              "RTT 40.1 ms \u00b10.250 ms, 3 retransmissions, 1520 bytes sent, 38211 received");
    EXPECT_EQ(TipAt(1, kv::COL_LOCAL),
              "RTT 40.1 ms \u00b10.250 ms, 3 retransmissions, 1520 bytes sent, 38211 received");
}

// While the Process column is shown, the filter's words are looked for in its
// cells too ("curl", a pid, "curl (4242)"), and every row's owner is looked up, not
// only those on screen; hidden, the column's text finds nothing.
TEST_F(ProcessColumn, TheFilterFindsRowsByTheirProcess)
{
    agent.tcp = {TcpRowOf("10.0.0.5", 1042, "10.0.0.1", 80, 5), TcpRowOf("10.0.0.5", 1043, "10.0.0.1", 80, 5)};
    Start();
    kv::CConnItem& a = *View().Model().Record(0);
    kv::SocketExtra& e = a.extra.Make();
    e.owner = kv::OwnerState::Found;
    e.pid = 4242;
    e.program = "python3";
    View().Engine().OwnerChanged(a);
    EXPECT_FALSE(View().Engine().Extras().everyOwner);

    struct Case {
        const char* filter;
        int rows;
    };
    const Case cases[] = {{"python3", 1},      {"PYTHON3", 1},      {"4242", 1}, {"python3 (4242)", 1},
                          {"python3 1043", 0}, {"python3 1042", 1}, {"perl", 0}, {"1043", 1}};
    for (const Case& c : cases) {
        View().SetFilterText(c.filter);
        EXPECT_EQ(View().Model().rowCount(), c.rows) << c.filter;
        EXPECT_TRUE(View().Engine().Extras().everyOwner) << c.filter;
    }

    frame->Router().Execute(kv::viewer::ID_PROCESSES);
    Idle();
    View().SetFilterText("python3");
    EXPECT_EQ(View().Model().rowCount(), 0) << "a hidden column's text finds nothing";
    EXPECT_FALSE(View().Engine().Extras().everyOwner);
    frame->Router().Execute(kv::viewer::ID_PROCESSES);
    Idle();
    EXPECT_EQ(View().Model().rowCount(), 1) << "shown again, the column's text is searched again";
    View().SetFilterText("");
    EXPECT_FALSE(View().Engine().Extras().everyOwner);
    EXPECT_EQ(View().Model().rowCount(), 2);
}

// A socket that ends between two updates appears at once as a deleted row and is
// logged; a watch that cannot be had is said in the status bar.
TEST_F(ProcessColumn, EndedSocketsAppearAsTheyEndAndAMissingWatchIsSaid)
{
    WindowKernel kernel;
    endedWatch = [&] { return kernel.Watch(); };
    store->WriteInt("Option", "Log", 1);
    Start();
    EXPECT_EQ(frame->MessagePaneText(), "Ready");
    kernel.TellUdpEnd(5353);
    EXPECT_TRUE(PumpEventsUntil([&] { return View().Model().rowCount() == 1; }));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"3 UDP 0.0.0.0:5353"}));
    const auto log = LogMessages(LogPath());
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"+ UDP 0.0.0.0:5353", "- UDP 0.0.0.0:5353"}));
    frame.reset();

    kernel.refuse = true;
    Start();
    EXPECT_EQ(frame->MessagePaneText(),
              QString("Cannot join the kernel's socket-destroy notifications: %1; connections that open and close "
                      "between two updates are not seen")
                  .arg(QString::fromLocal8Bit(std::strerror(EACCES))));
}
