// The window reading another host: readings off the window thread with one under
// way at a time, the last table kept and the title marked stale while the host does
// not answer, and Connect to... with its recent hosts and secret-file checks, down
// to rows read over SNMP from a small agent on loopback.
#include "tests/support/netnsenter.h"
#include "tests/viewer/loopsockets.h"
#include "tests/viewer/remote/fakeagent.h"
#include "viewer/engine/destroywatch.h"
#include "viewer/engine/netnslist.h"
#include "tests/viewer/ui/framefixture.h"
#include "viewer/ui/connectdlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace kvtest;
using kvtest::loop::Connect;
using kvtest::loop::Listener;
using kvtest::loop::Sockets;

namespace {

// A source whose readings wait at a gate the test opens, on the reader's thread.
class GatedSource : public kv::RemoteTableSource {
public:
    explicit GatedSource(std::string label = "host 192.0.2.7:161") : m_label(std::move(label)) {}
    std::string Label() const override { return m_label; }
    // As a host that has not answered the request sent: a cancel ends the reading
    // only when its gate opens (holdOnCancel), or at once.
    void Cancel() override
    {
        if (!holdOnCancel)
            Open();
    }
    std::atomic<bool> holdOnCancel{false};

    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Rows and outcome of the readings from now on; closes the gate again.
    void Next(std::vector<kv::KernelTcpRow> rows, bool fail)
    {
        std::lock_guard lock(m_mutex);
        m_rows = std::move(rows);
        m_fail = fail;
        m_open = false;
    }
    bool Waiting() const { return m_waiting; }
    int Readings() const { return m_readings; }
    bool OnWindowThread() const { return m_onWindowThread; }

protected:
    bool FetchRows(kv::KernelRows out, std::string& error) override
    {
        if (kv::TableOf(out) != kv::KernelTable::Tcp)
            return true; // no UDP and no IPv6 rows
        std::vector<kv::KernelTcpRow>& rows = *std::get<std::vector<kv::KernelTcpRow>*>(out);
        m_onWindowThread = m_onWindowThread || QThread::currentThread() == qApp->thread();
        ++m_readings;
        std::unique_lock lock(m_mutex);
        m_waiting = true;
        m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
        m_waiting = false;
        if (m_fail) {
            error = "192.0.2.7:161: no answer within 2000 ms (2 tries)";
            return false;
        }
        rows = m_rows;
        return true;
    }

private:
    std::string m_label;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false, m_fail = false;
    std::vector<kv::KernelTcpRow> m_rows;
    std::atomic<bool> m_waiting{false}, m_onWindowThread{false};
    std::atomic<int> m_readings{0};
};

kv::KernelTcpRow Row(const char* local, uint32_t lport, const char* remote, uint32_t rport, uint32_t state)
{
    return kv::KernelTcpRow{state, Addr(local), lport, Addr(remote), rport};
}

class RemoteWindow : public FrameFixture {
protected:
    // What the empty list says, its lines joined by " | ".
    std::string Hint() { return View().EmptyHint().join(" | ").toStdString(); }
};

} // namespace

TEST_F(RemoteWindow, ReadingsRunOffTheWindowThreadOneAtATimeAndAFailureKeepsTheTableMarkedStale)
{
    store->WriteInt("Option", "Resolve", 0);
    Start();
    auto owned = std::make_unique<GatedSource>();
    GatedSource& source = *owned;
    const std::vector<kv::KernelTcpRow> first = {Row("10.0.0.1", 22, "10.0.0.9", 40000, 5),
                                                 Row("0.0.0.0", 80, "0.0.0.0", 0, 2)};
    source.Next(first, false);
    frame->UseRemoteSource(std::move(owned));
    EXPECT_EQ(frame->windowTitle(), "Portlume - host 192.0.2.7:161");

    // The reading waits at its gate while the window goes on handling events.
    ASSERT_TRUE(PumpEventsUntil([&] { return source.Waiting(); }));
    bool timerFired = false;
    QTimer::singleShot(0, [&] { timerFired = true; });
    ASSERT_TRUE(PumpEventsUntil([&] { return timerFired; }));
    EXPECT_TRUE(frame->Remote()->Busy());
    frame->OnUpdate(); // a second reading is not started while one is under way
    EXPECT_EQ(source.Readings(), 1);
    EXPECT_TRUE(Rows().empty());
    source.Open();
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    EXPECT_FALSE(source.OnWindowThread());
    const std::vector<std::string> shown = Rows();
    ASSERT_EQ(shown.size(), 2u);

    // No answer: the rows stay as they were, the title and status bar say so.
    source.Next({}, true);
    frame->OnUpdate();
    source.Open();
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->Stale(); }));
    EXPECT_EQ(frame->windowTitle(), "Portlume - host 192.0.2.7:161 (stale)");
    EXPECT_NE(frame->MessagePaneText().indexOf("no answer within 2000 ms"), -1)
        << frame->MessagePaneText().toStdString();
    EXPECT_NE(frame->MessagePaneText().indexOf("stale"), -1);
    EXPECT_EQ(Rows(), shown);

    // It answers again at the next timer cycle: one row gone, one new, marked.
    source.Next({first[0], Row("10.0.0.1", 22, "10.0.0.8", 41000, 5)}, false);
    if (!frame->Running())
        frame->OnRun();
    TimerCycle(1);
    source.Open();
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Stale() && !frame->Remote()->Busy(); }));
    EXPECT_EQ(frame->windowTitle(), "Portlume - host 192.0.2.7:161");
    EXPECT_NE(frame->MessagePaneText().indexOf("answers again"), -1) << frame->MessagePaneText().toStdString();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"3 TCP 0.0.0.0:80 0.0.0.0:0 LISTEN",
                                                "0 TCP 10.0.0.1:22 10.0.0.9:40000 ESTABLISHED",
                                                "1 TCP 10.0.0.1:22 10.0.0.8:41000 ESTABLISHED"}));

    // A program closed while a reading waits ends it instead of waiting for the host.
    source.Next(first, false);
    frame->OnUpdate();
    ASSERT_TRUE(PumpEventsUntil([&] { return source.Waiting(); }));
    frame.reset();
    session.reset();
}

TEST_F(RemoteWindow, ConnectToReadsTheHostKeepsItAmongRecentHostsAndRefusesAnOpenSecretFile)
{
    store->WriteInt("Option", "Resolve", 0);
    store->WriteInt("Option", "Log", 1);
    store->WriteInt("Remote", "TimeoutMs", 1000);
    Start();
    FakeAgent agent;
    agent.AddTcpRow(5, "10.1.1.1", 22, "10.1.1.9", 40000);
    agent.AddUdpRow("10.1.1.1", 161);
    const std::string secret = Path("community");
    std::ofstream(secret) << "right-community\n";
    ::chmod(secret.c_str(), 0644);
    const std::string host = "127.0.0.1:" + std::to_string(agent.Port());

    auto connect = [&](const std::string& hostText) {
        frame->SetConnectDialogHook([&, hostText](kv::CConnectDlg& dlg) {
            kv::RemoteRequest r;
            r.host = hostText;
            r.version = "2c";
            r.communityFile = secret;
            dlg.Fill(r);
            QTimer::singleShot(0, &dlg, &QDialog::accept);
        });
        frame->OnConnect();
    };
    connect(host);
    EXPECT_EQ(frame->Remote(), nullptr);
    EXPECT_NE(frame->MessagePaneText().indexOf("chmod 600"), -1) << frame->MessagePaneText().toStdString();

    ::chmod(secret.c_str(), 0600);
    connect(host);
    ASSERT_NE(frame->Remote(), nullptr);
    EXPECT_EQ(frame->windowTitle().toStdString(), "Portlume - host " + host);
    ASSERT_TRUE(PumpEventsUntil([&] { return Rows().size() == 2; })) << frame->MessagePaneText().toStdString();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 TCP 10.1.1.1:22 10.1.1.9:40000 ESTABLISHED", "0 UDP 10.1.1.1:161"}));
    EXPECT_TRUE(LogHas(LogPath(), "= Log start (host " + host + ")")) << ReadFile(LogPath());

    // The dialog offers the host again, without its secret anywhere in the settings.
    std::string offered;
    frame->SetConnectDialogHook([&](kv::CConnectDlg& dlg) {
        offered = dlg.HostBox()->itemText(0).toStdString();
        QTimer::singleShot(0, &dlg, &QDialog::reject);
    });
    frame->OnConnect();
    EXPECT_EQ(offered, host + " v2c");
    store->Sync();
    EXPECT_EQ(ReadFile(store->FileName()).find("right-community"), std::string::npos);

    // Back to this computer: the host's rows go and the log names no host.
    connect("");
    EXPECT_EQ(frame->Remote(), nullptr);
    EXPECT_EQ(frame->windowTitle(), "Portlume");
    const std::vector<std::string> messages = LogMessages(LogPath());
    auto lastStart = std::find_if(messages.rbegin(), messages.rend(),
                                  [](const std::string& m) { return m.rfind("= Log start", 0) == 0; });
    ASSERT_NE(lastStart, messages.rend());
    EXPECT_EQ(*lastStart, "= Log start") << ReadFile(LogPath());
    EXPECT_EQ(*std::next(lastStart), "= Log end"); // the host's section ended first
}

TEST_F(RemoteWindow, ANamespaceChosenShowsItsOwnTableReadOffTheWindowThread)
{
    KV_REQUIRE_ROOT();
    store->WriteInt("Option", "Resolve", 0);
    Start();
    NetNamespace ns("kvnsw");
    int fd = -1;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5055);
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
    }
    frame->UseRemoteSource(std::make_unique<kv::NamespaceTableSource>(ns.Name(), "namespace " + ns.Name()));
    EXPECT_EQ(frame->windowTitle().toStdString(), "Portlume - namespace " + ns.Name());
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 TCP 127.0.0.1:5055 0.0.0.0:0 LISTEN"}));
    ::close(fd);

    frame->UseRemoteSource(std::make_unique<kv::NamespaceTableSource>("kv-no-such-ns", "namespace kv-no-such-ns"));
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    EXPECT_NE(frame->MessagePaneText().indexOf("no namespace kv-no-such-ns"), -1)
        << frame->MessagePaneText().toStdString();
    EXPECT_FALSE(frame->Stale()); // nothing was read from it that could be old
    EXPECT_EQ(Hint().rfind("No connections | Namespace kv-no-such-ns did not answer. | ", 0), 0u) << Hint();
}

TEST_F(RemoteWindow, TraceFromARowRunsInTheNamespaceShownAndOnThisComputerForAHost)
{
    KV_REQUIRE_ROOT();
    // A recorder that writes its network namespace, then its arguments.
    const std::string out = Path("tool");
    const std::string recorder = Path("recorder");
    std::ofstream(recorder) << "#!/bin/sh\n{ readlink /proc/self/ns/net; printf '%s\\n' \"$@\"; } > '" << out
                            << ".tmp'\nmv '" << out << ".tmp' '" << out << "'\n";
    ::chmod(recorder.c_str(), 0755);
    store->WriteString("Option", "ProgTrace", recorder);
    store->WriteString("Option", "ProgTraceParm", "-t");
    store->WriteInt("Option", "Resolve", 0);
    Start();
    auto namespaceOf = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? "net:[" + std::to_string(st.st_ino) + "]" : std::string("none");
    };
    // Trace on the first connection shown; what the recorder wrote.
    auto trace = [&] {
        std::filesystem::remove(out);
        const std::vector<std::string> rows = Rows();
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [](const std::string& r) { return r.find("ESTABLISHED") != std::string::npos; });
        if (row == rows.end())
            return std::string("no connection shown");
        const QRect r = View().visualRect(View().Model().index(int(row - rows.begin()), 1));
        std::unique_ptr<QMenu> menu = View().MakeContextMenu(r.center());
        if (!menu)
            return std::string("no menu");
        menu->actions().at(0)->trigger();
        return WaitForFileText(out);
    };

    NetNamespace ns("kvnst");
    Sockets s;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        Connect(s, Listener(s, "127.0.0.1", 5056), 5056);
    }
    frame->UseRemoteSource(std::make_unique<kv::NamespaceTableSource>(ns.Name(), "namespace " + ns.Name()));
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    EXPECT_EQ(trace(), namespaceOf("/run/netns/" + ns.Name()) + "\n-t\n127.0.0.1\n");
    EXPECT_TRUE(messages.empty());

    // Where it may not enter, nothing runs and the status bar says why.
    const std::string plain = Path("not-a-namespace");
    std::ofstream(plain) << "x";
    View().Session().SetToolNamespace(plain, "namespace nowhere");
    std::filesystem::remove(out);
    const QRect r = View().visualRect(View().Model().index(1, 1));
    std::unique_ptr<QMenu> menu = View().MakeContextMenu(r.center());
    ASSERT_TRUE(menu);
    menu->actions().at(0)->trigger();
    EXPECT_EQ(frame->MessagePaneText().toStdString(),
              "Cannot run recorder in the namespace nowhere: entering it was refused (Invalid argument)");
    EXPECT_TRUE(messages.empty()); // no message box for it
    EXPECT_FALSE(std::filesystem::exists(out));

    // Another host's rows: the tools run on this computer.
    auto host = std::make_unique<GatedSource>();
    host->Next({Row("10.0.0.1", 22, "10.0.0.9", 40000, 5)}, false);
    host->Open();
    frame->UseRemoteSource(std::move(host));
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy() && !Rows().empty(); }));
    EXPECT_EQ(trace(), namespaceOf("/proc/self/ns/net") + "\n-t\n10.0.0.9\n");
}

// Connect to..., another host and back: the old rows and counts go at once, the
// list and the count pane say that the new source is being read, and a reading
// still waiting for a host that has not answered holds up neither the switch nor
// the window; its table, when it comes, is dropped.
TEST_F(RemoteWindow, SwitchingSourceShowsReadingAtOnceAndNeverWaitsForTheReadingLeft)
{
    store->WriteInt("Option", "Resolve", 0);
    agent.tcp = {TcpRowOf("10.0.0.5", 1042, "10.0.0.1", 80, 5), TcpRowOf("0.0.0.0", 22, "0.0.0.0", 0, 2)};
    agent.udp = {kv::KernelUdpRow{Addr("0.0.0.0"), 53}};
    Start();
    const std::vector<std::string> local = Rows();
    ASSERT_EQ(local.size(), 3u);
    EXPECT_EQ(frame->CountPane()->text().toStdString(), "3 rows, 0 new, 0 changed, 0 deleted");

    auto first = std::make_unique<GatedSource>();
    GatedSource& slow = *first;
    slow.holdOnCancel = true;
    slow.Next({Row("10.0.0.1", 22, "10.0.0.9", 40000, 5)}, false);
    frame->UseRemoteSource(std::move(first));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(frame->CountPane()->text().toStdString(), "Reading ...");
    EXPECT_EQ(Hint(), "Reading ... | The tables of host 192.0.2.7:161 are being read.");
    ASSERT_TRUE(PumpEventsUntil([&] { return slow.Waiting(); }));

    // On to a second host while the first has not answered: read at once.
    auto second = std::make_unique<GatedSource>("host 192.0.2.8:161");
    GatedSource& quick = *second;
    quick.Next({Row("10.0.0.2", 22, "10.0.0.9", 40001, 5)}, false);
    quick.Open();
    frame->UseRemoteSource(std::move(second));
    EXPECT_TRUE(slow.Waiting()); // not waited for
    EXPECT_EQ(frame->RetiredReaders(), 1u);
    EXPECT_EQ(Hint(), "Reading ... | The tables of host 192.0.2.8:161 are being read.");
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0 TCP 10.0.0.2:22 10.0.0.9:40001 ESTABLISHED"}));
    EXPECT_EQ(frame->CountPane()->text().toStdString(), "1 rows, 0 new, 0 changed, 0 deleted");
    EXPECT_EQ(frame->windowTitle(), "Portlume - host 192.0.2.8:161");

    // Back to this computer: its rows and counts at once, the first host still silent.
    frame->UseRemoteSource(nullptr);
    EXPECT_TRUE(slow.Waiting());
    EXPECT_EQ(Rows(), local);
    EXPECT_EQ(frame->CountPane()->text().toStdString(), "3 rows, 0 new, 0 changed, 0 deleted");
    EXPECT_EQ(Hint(), "No connections");
    EXPECT_EQ(frame->windowTitle(), "Portlume");

    // Its answer comes late: the reader goes, and its rows never reach the list.
    slow.Open(); // (the source goes with its reader: not used below)
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->RetiredReaders() == 0; }));
    EXPECT_EQ(Rows(), local);
    EXPECT_EQ(frame->CountPane()->text().toStdString(), "3 rows, 0 new, 0 changed, 0 deleted");
}

namespace {

// Sockets that end, as the kernel tells them to a watch of the test's own: once it
// has been told of one, the window's watch has been told of it and of every socket
// that ended before.
class EndedSeen {
public:
    EndedSeen() { m_ok = m_watch.Open(); }
    bool Ok() const { return m_ok; }
    // Opens and closes a UDP socket on 127.0.0.1:port (0: a free one), then waits
    // until this watch has been told and the window has taken everything its watch
    // was told. The port, or 0 when that did not happen.
    uint16_t CloseOneAndSettle(kv::CConnView& view, uint16_t port = 0)
    {
        {
            Sockets s;
            const int fd = Udp(s, "127.0.0.1", port);
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
                return 0;
            port = ntohs(bound.sin_port);
        }
        std::vector<kv::DiagSocket> ended;
        const bool told = WaitUntil([&] {
            m_watch.Drain(ended);
            return std::any_of(ended.begin(), ended.end(),
                               [port](const kv::DiagSocket& d) { return !d.IsTcp() && d.key.local.port == port; });
        });
        const int fd = view.Engine().Extras().EndedFd();
        const bool taken = told && PumpEventsUntil([fd] {
                               pollfd p{fd, POLLIN, 0};
                               return ::poll(&p, 1, 0) == 0;
                           });
        return taken ? port : 0;
    }

private:
    kv::DestroyWatch m_watch;
    bool m_ok = false;
};

} // namespace

// This computer's sockets that end are rows of its own table only: another host's
// view gets neither Portlume's SNMP socket nor any other of them, also while the
// host does not answer; and a host that never answered leaves the empty list
// saying so, with no stale table. All of it inside a namespace of the test's own,
// so the kernel tells of no other program's sockets.
TEST_F(RemoteWindow, OnlyTheSourceShownMakesRowsAndAHostThatNeverAnsweredSaysSo)
{
    KV_REQUIRE_ROOT(); // the kernel's socket-destroy notifications
    NetNamespace ns("kvsrc");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    endedWatch = [] { return std::make_unique<kv::DestroyWatch>(); };
    store->WriteInt("Option", "Resolve", 0);
    store->WriteInt("Remote", "TimeoutMs", 200);
    store->WriteInt("Remote", "Retries", 0);
    agent.tcp = {TcpRowOf("10.0.0.5", 1042, "10.0.0.1", 80, 5)};
    Start();
    ASSERT_TRUE(View().Engine().Extras().WatchingEnded()) << View().Engine().Extras().EndedError();
    EndedSeen seen;
    ASSERT_TRUE(seen.Ok());
    FakeAgent host;
    host.AddTcpRow(5, "10.1.1.1", 22, "10.1.1.9", 40000);
    host.AddUdpRow("10.1.1.1", 161);
    const std::string address = "127.0.0.1:" + std::to_string(host.Port());
    auto secret = [&](const char* name, const char* community) {
        const std::string path = Path(name);
        std::ofstream(path) << community << "\n";
        ::chmod(path.c_str(), 0600);
        kv::RemoteRequest r;
        r.host = address;
        r.version = "2c";
        r.communityFile = path;
        return r;
    };
    // The records, whether shown yet or not.
    auto records = [&] {
        std::vector<std::string> out;
        for (const kv::CConnItem& item : View().List().Items())
            out.push_back(std::to_string(item.mark) + " " + item.GetLogText());
        return out;
    };

    // A wrong community: no answer, reading after reading.
    ASSERT_TRUE(frame->ConnectTo(secret("wrong", "wrong-community")));
    for (int reading = 0; reading < 2; ++reading) {
        if (reading > 0)
            frame->OnUpdate();
        ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    }
    ASSERT_EQ(seen.CloseOneAndSettle(View(), 7001), 7001);
    EXPECT_TRUE(records().empty()) << ::testing::PrintToString(records());
    // The reason on the third line.
    EXPECT_EQ(
        Hint().rfind("No connections | Host " + address + " did not answer. | " + address + ": no answer within 200 ms",
                     0),
        0u)
        << Hint();
    EXPECT_FALSE(frame->Stale());
    EXPECT_EQ(frame->windowTitle().toStdString(), "Portlume - host " + address);
    EXPECT_EQ(frame->MessagePaneText().indexOf("stale"), -1) << frame->MessagePaneText().toStdString();
    EXPECT_EQ(frame->MessagePaneText().indexOf(QString::fromStdString("Host " + address + " did not answer: ")), 0)
        << frame->MessagePaneText().toStdString();
    EXPECT_EQ(frame->CountPane()->text().toStdString(), "0 rows, 0 new, 0 changed, 0 deleted");

    // This computer again: what was said of the host goes, and a socket of its own
    // that ends is a row of its table.
    ASSERT_TRUE(frame->ConnectTo({}));
    EXPECT_EQ(frame->MessagePaneText().toStdString(), "Ready");
    ASSERT_EQ(seen.CloseOneAndSettle(View(), 7002), 7002);
    EXPECT_EQ(records(),
              (std::vector<std::string>{"0 TCP 10.0.0.5:1042 10.0.0.1:80 ESTABLISHED", "3 UDP 127.0.0.1:7002"}));

    // The right community: the host's rows, and only those.
    ASSERT_TRUE(frame->ConnectTo(secret("right", "right-community")));
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->Remote()->Busy(); }));
    ASSERT_EQ(seen.CloseOneAndSettle(View(), 7003), 7003);
    EXPECT_EQ(records(),
              (std::vector<std::string>{"0 TCP 10.1.1.1:22 10.1.1.9:40000 ESTABLISHED", "0 UDP 10.1.1.1:161"}));
    EXPECT_EQ(Rows(), records());
    frame.reset(); // its sockets go while the namespace is still there
    session.reset();
}

// The namespace view fills the Process column and the TCP figure columns from the
// namespace's own sockets, as `--once --processes --details` run inside it does;
// sockets of this computer that end are no rows of it.
TEST_F(RemoteWindow, ANamespaceViewNamesProcessesAndFiguresAsOnceDoesInsideIt)
{
    KV_REQUIRE_ROOT();
    endedWatch = [] { return std::make_unique<kv::DestroyWatch>(); };
    store->WriteInt("Option", "Resolve", 0);
    Start();
    ASSERT_TRUE(View().Engine().Extras().WatchingEnded()) << View().Engine().Extras().EndedError();
    kv::ExtraViewOptions shown = View().ExtraOptions();
    shown.Processes = true;
    shown.FigureColumns = (1u << (kv::kConnColumns - kv::COL_RTT)) - 1;
    View().SetExtraOptions(shown);
    // The lookup the options asked for has run before the namespace's first table
    // comes (as on a busy host, where that table is slow): its rows, not new and
    // off screen when read, are asked for once they are laid out.
    ASSERT_TRUE(PumpEventsUntil([&] { return !View().ShownLookupPending(); }));
    NetNamespace ns("kvnsp");
    Sockets s;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        Connect(s, Listener(s, "127.0.0.1", 5058), 5058);
    }
    frame->UseRemoteSource(std::make_unique<kv::NamespaceTableSource>(ns.Name(), "namespace " + ns.Name()));
    // The row text and its process, and whether its figures are shown.
    auto cells = [&] {
        std::vector<std::string> out;
        for (const kv::CConnItem& item : View().List().Items()) {
            const std::string process = kv::CellText(false, item, kv::COL_PROCESS);
            const bool figures = !kv::CellText(false, item, kv::COL_RTT).empty();
            out.push_back(item.GetLogText() + " " + (process.empty() ? "?" : process) + (figures ? " figures" : ""));
        }
        return out;
    };
    auto named = [&] {
        const std::vector<std::string> c = cells();
        return c.size() == 3 && std::none_of(c.begin(), c.end(), [](const std::string& line) {
                   return line.find(" ?") != std::string::npos;
               });
    };
    // (Bounded generously: the owner scan is slow on a host with many open descriptors.)
    ASSERT_TRUE(PumpEventsUntil(named, 60000)) << ::testing::PrintToString(cells());
    EndedSeen seen;
    ASSERT_TRUE(seen.Ok());
    ASSERT_NE(seen.CloseOneAndSettle(View()), 0); // in this computer's own namespace: a free port

    std::vector<std::string> once;
    for (const std::string& line :
         Lines(ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --details --no-udp"))) {
        const size_t figures = line.find(" rtt=");
        once.push_back(figures == std::string::npos ? line : line.substr(0, figures) + " figures");
    }
    EXPECT_EQ(cells(), once);
    ASSERT_EQ(once.size(), 3u);
    EXPECT_NE(once[0].find(" (" + std::to_string(::getpid()) + ")"), std::string::npos) << once[0];
}
