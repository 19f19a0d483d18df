// The tracer frame driven as a user drives it: command enabling, Enter and Escape in
// the destination box, accelerators while the box has the focus, Paste, resolution
// texts, the dialogs, the close sequence and the command line.
#include "tests/support/netnsenter.h"
#include "tests/support/mnemonics.h"
#include "tests/tracer/ui/framefixture.h"

#include <QMessageBox>
#include "tracer/engine/copyformat.h"
#include "tracer/app/app.h"
#include "tracer/ui/copyformatdlg.h"
#include "tracer/ui/probeoptiondlg.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QHeaderView>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <fstream>
#include <linux/capability.h>
#include <sstream>
#include <sys/syscall.h>

namespace kvtest {
namespace {

using namespace kv::tracer;

TEST_F(FrameTest, WindowHasTitleSizeMenusAndPanes)
{
    MakeFrame();
    EXPECT_EQ(frame->windowTitle(), "Hoplark");
    EXPECT_EQ(frame->size(), QSize(640, 480));
    EXPECT_EQ(Pane0(), "Ready");
    EXPECT_EQ(Pane1(), "");
    const std::pair<int, const char*> items[] = {
        {ID_TRACE, "&Trace\tAlt-T"},
        {ID_PING, "&Ping\tAlt-P"},
        {ID_STOP, "&Stop\tESC"},
        {ID_WATCH, "&Watch\tAlt-W"},
        {ID_OPTION, "&Option\tAlt-O"},
        {ID_APP_EXIT, "E&xit\tAlt-X"},
        {ID_EDIT_COPY, "&Copy\tCtrl+C"},
        {ID_EDIT_SELECT_ALL, "Select &all\tCtrl-A"},
        {ID_EDIT_PASTE, "&Paste\tCtrl-V"},
        {ID_COPYFORMAT, "Copy &format\tAlt-F"},
        {ID_VIEW_STATUS_BAR, "&Status bar"},
        {ID_APP_ABOUT, "&About..."},
    };
    for (const auto& [id, text] : items) {
        ASSERT_NE(frame->Action(id), nullptr) << id;
        EXPECT_EQ(frame->Action(id)->text(), text);
    }
    EXPECT_EQ(frame->Action(ID_EDIT_COPY)->statusTip(), "Copy selected lilnes");
    // A highlighted command shows its prompt in pane 0; none shows "Ready".
    QStatusTipEvent tip(frame->Action(ID_TRACE)->statusTip());
    QCoreApplication::sendEvent(frame.get(), &tip);
    EXPECT_EQ(Pane0(), "Traceroute");
    QStatusTipEvent none(QString{});
    QCoreApplication::sendEvent(frame.get(), &none);
    EXPECT_EQ(Pane0(), "Ready");
    EXPECT_EQ(frame->View()->Model().headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Time ave");
    EXPECT_EQ(frame->View()->header()->sectionSize(1), 200);
}

TEST_F(FrameTest, CommandEnablingInIdleRunningAndEmptyBoxStates)
{
    MakeFrame();
    struct Expect {
        bool trace, ping, option, stop;
    };
    auto check = [this](const char* state, Expect e) {
        frame->Router().UpdateAll();
        const std::pair<int, bool> want[] = {
            {ID_TRACE, e.trace}, {ID_PING, e.ping}, {ID_WATCH, e.trace}, {ID_OPTION, e.option}, {ID_STOP, e.stop}};
        for (const auto& [id, on] : want) {
            EXPECT_EQ(frame->Router().IsEnabled(id), on) << state << " command " << id;
            EXPECT_EQ(frame->Action(id)->isEnabled(), on) << state << " menu item " << id;
            EXPECT_EQ(frame->Bar()->Button(id)->isEnabled(), on) << state << " button " << id;
        }
        EXPECT_TRUE(frame->Router().IsEnabled(ID_COPYFORMAT)) << state;
        EXPECT_TRUE(frame->Router().IsEnabled(ID_EDIT_PASTE)) << state;
        EXPECT_TRUE(frame->Router().IsEnabled(ID_EDIT_SELECT_ALL)) << state;
    };
    frame->SetDestination("");
    check("idle, empty box", {false, false, false, false});
    frame->SetDestination("10.9.9.9");
    check("idle, filled box", {true, true, true, false});
    StartBlockedTrace();
    check("running", {false, false, false, true});
    frame->SetDestination("");
    check("running, empty box", {false, false, false, true});
    StopBlockedRun();
    EXPECT_EQ(Pane1(), "STOP");
    frame->SetDestination("x");
    check("idle again", {true, true, true, false});
}

TEST_F(FrameTest, EnterTracesEvenAnEmptyBoxAndStopsARun)
{
    MakeFrame();
    frame->SetDestination("");
    QTest::keyClick(Edit(), Qt::Key_Return);
    EXPECT_EQ(resolves, 1); // the empty text went to the resolution steps
    EXPECT_EQ(Pane0(), "Cannot resolve: ");
    EXPECT_TRUE(frame->Bar()->Entries().empty());

    frame->SetDestination("10.9.9.9");
    QTest::keyClick(Edit(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane1(), "TRACE");
    EXPECT_EQ(Pane0(), "Destination: 10.9.9.9");
    QTest::keyClick(Edit(), Qt::Key_Return);
    EXPECT_EQ(Pane1(), "STOP");
    OpenGate();
    EXPECT_TRUE(WaitFor([this] { return !Running(); }));
}

// The window system gives the keys to the focus widget, which for the destination box
// is the drop-down list itself, not its edit field: Enter (and the keypad's Enter)
// must work there too.
TEST_F(FrameTest, EnterReachesTheBarFromTheWidgetWithTheFocus)
{
    MakeFrame();
    frame->SetDestination("10.9.9.9");
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused == Box() || focused == Edit()) << focused->metaObject()->className();
    const struct {
        QWidget* target;
        Qt::Key key;
    } cases[] = {{focused, Qt::Key_Return}, {Box(), Qt::Key_Return}, {Box(), Qt::Key_Enter}, {Edit(), Qt::Key_Enter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target->metaObject()->className()) + " key " + std::to_string(int(c.key)));
        frame->SetDestination("10.9.9.9");
        QTest::keyClick(c.target, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        ASSERT_TRUE(WaitFor([this] { return Running(); }));
        EXPECT_EQ(Pane1(), "TRACE");
        EXPECT_TRUE(Box()->hasFocus() || Edit()->hasFocus());
        QTest::keyClick(c.target, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(Pane1(), "STOP");
        StopBlockedRun();
    }
    EXPECT_EQ(frame->Bar()->Entries(), std::vector<std::string>{"10.9.9.9"});
}

TEST_F(FrameTest, KeysAndButtonsStartAndStopRuns)
{
    MakeFrame();
    frame->SetDestination("10.9.9.9");
    QTest::keyClick(Edit(), Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane1(), "TRACE");
    QTest::keyClick(Edit(), Qt::Key_Escape);
    EXPECT_EQ(Pane1(), "STOP");
    StopBlockedRun();

    QTest::keyClick(Edit(), Qt::Key_P, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane1(), "PING");
    QTest::keyClick(Edit(), Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(Pane1(), "STOP");
    StopBlockedRun();

    frame->Router().UpdateAll();
    frame->Bar()->Button(ID_TRACE)->click();
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    frame->Router().UpdateAll();
    frame->Bar()->Button(ID_STOP)->click();
    EXPECT_EQ(Pane1(), "STOP");
    StopBlockedRun();
}

TEST_F(FrameTest, ASocketFailureShowsItsReasonAndFixAfterTheErrorText)
{
    MakeFrame();
    // A socket that cannot be had and says why, as the real one does for a user
    // without any ICMP right.
    frame->View()->Tracer().SetSocketFactory([] {
        return GateSocket(std::make_shared<WaitGate>(), EPERM,
                          "no right (CAP_NET_RAW). Fix: sudo setcap cap_net_raw+ep /x");
    });
    frame->SetDestination("10.9.9.9");
    const QString text = "WSASocket() failed: 1 - no right (CAP_NET_RAW). Fix: sudo setcap cap_net_raw+ep /x";
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([&] { return Pane0() == text; })) << Pane0().toStdString();
    // The run is over, and the whole text can be read: in the pane's tip and in a box.
    EXPECT_EQ(Pane1(), "STOP");
    EXPECT_EQ(frame->MessagePaneTip(), text);
    const auto boxes = [this] { return frame->findChildren<QMessageBox*>("problemBox"); };
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_EQ(boxes().front()->text(), text);
    EXPECT_FALSE(Running());
    boxes().front()->done(QMessageBox::Ok);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(boxes().size(), 0);

    // The same failure again is said in the panes only; another one gets its box.
    frame->Router().UpdateAll();
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([this] { return Pane1() == "STOP"; }));
    Pump();
    EXPECT_EQ(boxes().size(), 0);
    frame->View()->Tracer().SetSocketFactory([] { return GateSocket(std::make_shared<WaitGate>(), EACCES); });
    frame->Router().UpdateAll();
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([&] { return boxes().size() == 1; }));
    EXPECT_EQ(boxes().front()->text(), "WSASocket() failed: 13");
}

// Takes CAP_NET_RAW out of the calling thread's effective set (threads it starts
// inherit that), and puts it back.
class NoRawRightOnThisThread {
public:
    NoRawRightOnThisThread() { m_ok = Set(false); }
    ~NoRawRightOnThisThread() { Set(true); }
    bool Ok() const { return m_ok; }

private:
    static bool Set(bool on)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        const unsigned bit = 1u << (CAP_NET_RAW % 32);
        if (on)
            data[CAP_NET_RAW / 32].effective |= bit;
        else
            data[CAP_NET_RAW / 32].effective &= ~bit;
        return syscall(SYS_capset, &header, data) == 0;
    }
    bool m_ok = false;
};

TEST_F(FrameTest, AWindowWithoutICMPRightsTracesThroughTheProbeHelper)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("kvfw");
    ns.RunOk("sysctl -qw net.ipv4.ping_group_range='1 0'");
    {
        // The worker starts with the window, here: inside a namespace where datagram
        // sockets are not allowed, without the raw-socket right.
        kvtest::EnterNamespace in(ns.Name());
        ASSERT_TRUE(in.Ok());
        NoRawRightOnThisThread noRaw;
        ASSERT_TRUE(noRaw.Ok());
        MakeFrame(true);
    }
    frame->SetDestination("127.0.0.1");
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([this] { return Pane1() == "DONE"; })) << Pane0().toStdString();
    ASSERT_EQ(Rows(), 1) << "the helper beside the program answered";
}

TEST_F(FrameTest, LastWordsOfARunReachThePanes)
{
    MakeFrame();
    // A socket that cannot be opened (an ordinary user without rights): the run ends
    // at once, its error text arrives after the state has left Running.
    frame->View()->Tracer().SetSocketFactory([] { return GateSocket(std::make_shared<WaitGate>(), EPERM); });
    frame->SetDestination("10.9.9.9");
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([this] { return Pane0() == "WSASocket() failed: 1"; })) << Pane0().toStdString();
    EXPECT_EQ(Pane1(), "STOP") << "a run that got no socket is over";

    // A trace with Max TTL 1 sends nothing and completes at once.
    UseGateSockets();
    frame->Settings().MaxTTL = 1;
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([this] { return Pane1() == "DONE"; })) << Pane1().toStdString();
    EXPECT_EQ(Rows(), 0);
}

TEST_F(FrameTest, ResolutionTextsAndHistory)
{
    names["gw.test"] = Addr("10.0.0.1");
    MakeFrame();
    frame->SetDestination("nosuch.test");
    frame->Router().Execute(ID_TRACE);
    EXPECT_TRUE(WaitFor([this] { return Pane0() == "Cannot resolve: nosuch.test"; })) << Pane0().toStdString();
    EXPECT_TRUE(frame->Bar()->Entries().empty());
    EXPECT_EQ(Pane1(), "");
    frame->SetDestination("2001:db8::zz");
    frame->Router().Execute(ID_TRACE);
    EXPECT_TRUE(WaitFor([this] { return Pane0() == "Cannot resolve: 2001:db8::zz - not a valid address"; }))
        << Pane0().toStdString();

    frame->SetDestination("gw.test");
    frame->Router().Execute(ID_PING);
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane0(), "Destination: 10.0.0.1");
    EXPECT_EQ(Pane1(), "PING");
    EXPECT_EQ(frame->Bar()->Entries(), std::vector<std::string>{"gw.test"});
    EXPECT_EQ(Edit()->selectedText(), "gw.test");
    StopBlockedRun();

    // A long text is cut to 511 characters in pane 0.
    const std::string longName(600, 'n');
    frame->SetDestination(longName);
    EXPECT_FALSE(Running());
    EXPECT_EQ(BoxText(), longName);
    EXPECT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_TRUE(WaitFor([this] { return !frame->ResolvingDestination(); }));
    EXPECT_EQ(Pane0().size(), 511);
    EXPECT_TRUE(Pane0().startsWith("Cannot resolve: nnn"));
    EXPECT_EQ(kv::CutMessage(std::string(510, 'a') + "\xc3\xa9" + "b").size(), 510u);
}

TEST_F(FrameTest, AcceleratorsWhileTheBoxHasTheFocus)
{
    MakeFrame();
    for (int hop = 1; hop <= 3; ++hop)
        TraceResult(hop, hop == 2 ? "10.0.0.2" : "10.0.0.9", 0, 10 * hop);
    Pump();
    ASSERT_EQ(Rows(), 3);
    frame->View()->Tracer().CopyFormat() = "%o;";
    QClipboard* clip = QGuiApplication::clipboard();
    clip->setText("before");

    frame->SetDestination("abc");
    ASSERT_TRUE(Edit()->hasFocus());
    // No row selected: Ctrl+C copies nothing, and the box does not copy either.
    QTest::keyClick(Edit(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clip->text(), "before");

    // Ctrl+A selects every row, Ctrl+C copies rows, not the box's text.
    QTest::keyClick(Edit(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(frame->View()->selectionModel()->selectedRows().size(), 3);
    QTest::keyClick(Edit(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clip->text(), "1;2;3;");
    clip->setText("before");
    QTest::keyClick(Edit(), Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(clip->text(), "1;2;3;");

    // The dead keys do nothing, also in the box.
    Edit()->setText("abcdef");
    Edit()->setSelection(1, 2);
    clip->setText("clip");
    for (auto [key, mods] : {std::pair{Qt::Key_X, Qt::ControlModifier}, std::pair{Qt::Key_Z, Qt::ControlModifier},
                             std::pair{Qt::Key_F6, Qt::NoModifier}, std::pair{Qt::Key_F6, Qt::ShiftModifier}}) {
        QTest::keyClick(Edit(), key, mods);
        EXPECT_EQ(Edit()->text(), "abcdef") << key;
        EXPECT_EQ(Edit()->selectedText(), "bc") << key;
        EXPECT_EQ(clip->text(), "clip") << key;
    }

    // Ctrl+V and Shift+Insert paste over the selection, then select the whole text.
    QTest::keyClick(Edit(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Edit()->text(), "aclipdef");
    EXPECT_EQ(Edit()->selectedText(), "aclipdef");
    Edit()->setSelection(0, 1);
    clip->setText("Z");
    QTest::keyClick(Edit(), Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(Edit()->text(), "Zclipdef");
}

// After the box lost the focus (a click on the list, Tab), Paste still replaces the
// whole text selected in it.
TEST_F(FrameTest, PasteReplacesTheSelectionAfterTheBoxLostTheFocus)
{
    MakeFrame();
    QClipboard* clip = QGuiApplication::clipboard();
    for (Qt::FocusReason reason : {Qt::MouseFocusReason, Qt::TabFocusReason, Qt::OtherFocusReason}) {
        SCOPED_TRACE(reason);
        frame->SetDestination("far-end.bars.test");
        ASSERT_TRUE(Edit()->hasFocus());
        frame->View()->setFocus(reason);
        ASSERT_TRUE(frame->View()->hasFocus());
        EXPECT_EQ(Edit()->selectedText(), "far-end.bars.test");
        clip->setText("10.92.3.2");
        QTest::keyClick(frame->View(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(Edit()->text(), "10.92.3.2");
        EXPECT_EQ(Edit()->selectedText(), "10.92.3.2");
    }
}

TEST_F(FrameTest, OptionAndCopyFormatDialogsChangeTheSettings)
{
    MakeFrame();
    frame->SetDestination("10.9.9.9");
    int showings = 0;
    QString shownProbes;
    frame->prepareOptionDialog = [&](kv::CProbeOptionDlg& dlg) {
        const int n = ++showings;
        QTimer::singleShot(0, &dlg, [&dlg, &shownProbes, n] {
            if (n == 1) {
                dlg.Field(IDC_PROBES)->setText("0");
                dlg.findChild<QPushButton*>(QString::number(IDOK))->click();
            } else {
                shownProbes = dlg.Field(IDC_PROBES)->text();
                dlg.findChild<QPushButton*>(QString::number(IDCANCEL))->click();
            }
        });
    };
    ASSERT_TRUE(frame->Router().Execute(ID_OPTION));
    EXPECT_EQ(showings, 2);
    EXPECT_EQ(shownProbes, "1");
    EXPECT_EQ(frame->Settings().Probes, 1);

    // Default then Cancel keeps the format; an empty format is accepted.
    frame->View()->Tracer().CopyFormat() = "%h";
    frame->prepareCopyFormatDialog = [](kv::CCopyFormatDlg& dlg) {
        QTimer::singleShot(0, &dlg, [&dlg] {
            dlg.findChild<QPushButton*>(QString::number(IDC_DEFAULT))->click();
            dlg.findChild<QPushButton*>(QString::number(IDCANCEL))->click();
        });
    };
    QTest::keyClick(Edit(), Qt::Key_F, Qt::AltModifier);
    EXPECT_EQ(frame->View()->Tracer().CopyFormat(), "%h");
    frame->prepareCopyFormatDialog = [](kv::CCopyFormatDlg& dlg) {
        QTimer::singleShot(0, &dlg, [&dlg] {
            dlg.Field()->clear();
            dlg.findChild<QPushButton*>(QString::number(IDOK))->click();
        });
    };
    frame->Router().Execute(ID_COPYFORMAT);
    EXPECT_EQ(frame->View()->Tracer().CopyFormat(), "");
}

TEST_F(FrameTest, StatusBarCommandHidesAndShowsWithCheckMark)
{
    MakeFrame();
    QAction* a = frame->Action(ID_VIEW_STATUS_BAR);
    frame->Router().UpdateAll();
    EXPECT_TRUE(a->isChecked());
    frame->Router().Execute(ID_VIEW_STATUS_BAR);
    frame->Router().UpdateAll();
    EXPECT_FALSE(frame->statusBar()->isVisible());
    EXPECT_FALSE(a->isChecked());
    frame->Router().Execute(ID_VIEW_STATUS_BAR);
    frame->Router().UpdateAll();
    EXPECT_TRUE(frame->statusBar()->isVisible());
    EXPECT_TRUE(a->isChecked());
}

// The hops probed at once, the flows and the probes' TOS: fields below the four
// described ones, brought into range like them (1-16, 1-16, 0-255), each stored at
// close beside an unchanged "Option" (the TOS as the probe marking "Tos" of "Probe").
TEST_F(FrameTest, TheOptionDialogSetsTheHopsProbedAtOnceTheFlowsAndTheTos)
{
    const struct {
        int id;
        const char* section;
        const char* key;
        std::function<int(kv::CFrame&)> value;
        int highest;
    } cases[] = {
        {IDC_PARALLEL, "Parallel", "Hops", [](kv::CFrame& f) { return f.View()->Tracer().Engine().Parallel().Hops; },
         16},
        {IDC_FLOWS, "Flows", "Flows", [](kv::CFrame& f) { return f.View()->Tracer().Engine().Flows().Flows; }, 16},
        {IDC_TOS, "Probe", "Tos", [](kv::CFrame& f) { return f.Settings().Tos; }, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        store = std::make_unique<kv::SettingsStore>(m_app);
        store->WriteInt(c.section, c.key, 4);
        store->Sync();
        MakeFrame();
        frame->SetDestination("10.9.9.9");
        std::vector<QString> shown;
        frame->prepareOptionDialog = [&](kv::CProbeOptionDlg& dlg) {
            QTimer::singleShot(0, &dlg, [&dlg, &shown, id = c.id] {
                shown.push_back(dlg.Field(id)->text());
                if (shown.size() == 1)
                    dlg.Field(id)->setText("300");
                dlg.findChild<QPushButton*>(QString::number(IDOK))->click();
            });
        };
        ASSERT_TRUE(frame->Router().Execute(ID_OPTION));
        EXPECT_EQ(shown, (std::vector<QString>{"4", QString::number(c.highest)}));
        EXPECT_EQ(c.value(*frame), c.highest);
        EXPECT_EQ(frame->Settings().Probes, 3) << "the described fields keep their values";

        frame->Router().Execute(ID_APP_EXIT);
        kv::SettingsStore reread(m_app);
        EXPECT_EQ(reread.GetInt(c.section, c.key, -1), c.highest);
        QSettings raw(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(m_app));
        raw.beginGroup("Option");
        EXPECT_EQ(raw.childKeys(), (QStringList{"CopyFormat", "MaxTTL", "PacketSize", "Probes", "Timeout"}));
        frame.reset();
    }
}

// The probes' protocol: a choice below the hops probed at once, ICMP until chosen, and
// the port beside it (empty: the protocol's default), out of range shown again as the
// default; stored at close in section "Protocol" beside an unchanged "Option".
TEST_F(FrameTest, TheOptionDialogChoosesTheProtocolAndPort)
{
    MakeFrame();
    frame->SetDestination("10.9.9.9");
    std::vector<std::pair<QString, QString>> shown;
    const std::vector<QString> typed = {"70000", "53"};
    frame->prepareOptionDialog = [&](kv::CProbeOptionDlg& dlg) {
        QTimer::singleShot(0, &dlg, [&dlg, &shown, &typed] {
            shown.emplace_back(dlg.ProtocolChoice()->currentText(), dlg.Field(IDC_PORT)->text());
            if (shown.size() <= typed.size()) {
                dlg.ProtocolChoice()->setCurrentIndex(1);
                dlg.Field(IDC_PORT)->setText(typed[shown.size() - 1]);
            }
            dlg.findChild<QPushButton*>(QString::number(IDOK))->click();
        });
    };
    ASSERT_TRUE(frame->Router().Execute(ID_OPTION));
    EXPECT_EQ(shown, (std::vector<std::pair<QString, QString>>{{"ICMP", ""}, {"UDP", ""}}));
    ASSERT_TRUE(frame->Router().Execute(ID_OPTION));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2], (std::pair<QString, QString>{"UDP", "53"}));
    const kv::ProtocolSettings& protocol = frame->View()->Tracer().Engine().Protocol();
    EXPECT_EQ(protocol.Protocol, kv::ProbeProtocol::Udp);
    EXPECT_EQ(protocol.DestinationPort(), 53);

    frame->Router().Execute(ID_APP_EXIT);
    kv::SettingsStore reread(m_app);
    EXPECT_EQ(reread.GetString("Protocol", "Protocol", ""), "udp");
    EXPECT_EQ(reread.GetInt("Protocol", "Port", -1), 53);
    QSettings raw(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(m_app));
    raw.beginGroup("Option");
    EXPECT_EQ(raw.childKeys(), (QStringList{"CopyFormat", "MaxTTL", "PacketSize", "Probes", "Timeout"}));
}

// Path MTU probing: a check box at the dialog's foot, off until ticked, stored at close
// in section "PathMtu" beside an unchanged "Option", and ticked again in the next session.
TEST_F(FrameTest, TheOptionDialogTurnsPathMtuProbingOn)
{
    MakeFrame();
    frame->SetDestination("10.9.9.9");
    std::vector<bool> shown;
    frame->prepareOptionDialog = [&](kv::CProbeOptionDlg& dlg) {
        QTimer::singleShot(0, &dlg, [&dlg, &shown] {
            shown.push_back(dlg.PathMtuChoice()->isChecked());
            dlg.PathMtuChoice()->setChecked(true);
            dlg.findChild<QPushButton*>(QString::number(IDOK))->click();
        });
    };
    ASSERT_TRUE(frame->Router().Execute(ID_OPTION));
    EXPECT_EQ(shown, std::vector<bool>{false});
    EXPECT_TRUE(frame->View()->Tracer().Engine().Mtu().Probe);
    EXPECT_EQ(frame->Settings().PacketSize, kv::ProbeSettings::kDefaultPacketSize);

    frame->Router().Execute(ID_APP_EXIT);
    EXPECT_EQ(kv::SettingsStore(m_app).GetInt("PathMtu", "Probe", -1), 1);
    QSettings raw(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(m_app));
    raw.beginGroup("Option");
    EXPECT_EQ(raw.childKeys(), (QStringList{"CopyFormat", "MaxTTL", "PacketSize", "Probes", "Timeout"}));
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_TRUE(frame->View()->Tracer().Engine().Mtu().Probe);
}

TEST_F(FrameTest, CloseSavesHistorySettingsAndPlacement)
{
    std::ofstream(m_historyPath, std::ios::binary) << "a\r\nb\r\nc\r\n";
    store = std::make_unique<kv::SettingsStore>(m_app);
    store->WriteInt("Option", "Timeout", 100); // out of range: loaded as 500
    store->WriteString("Window", "Frame", "50,60,690,540");
    store->Sync();
    MakeFrame();
    EXPECT_EQ(frame->geometry(), QRect(50, 60, 640, 480));
    EXPECT_EQ(BoxText(), "a");
    EXPECT_EQ(frame->Settings().Timeout, 500);
    frame->View()->Tracer().CopyFormat() = "%i\\n";
    StartBlockedTrace("10.0.0.3");
    StopBlockedRun();
    frame->Settings().Probes = 7;
    frame->View()->Tracer().Engine().Watch().Interval = 2500; // as the Options dialog sets it
    frame->move(30, 40);
    frame->View()->header()->resizeSection(1, 123);
    Pump();

    frame->Router().Execute(ID_APP_EXIT);
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(ReadFile(m_historyPath), "10.0.0.3\r\na\r\nb\r\nc\r\n");
    kv::SettingsStore reread(m_app);
    EXPECT_EQ(reread.GetInt("Option", "Probes", -1), 7);
    EXPECT_EQ(reread.GetInt("Option", "Timeout", -1), 500);
    EXPECT_EQ(reread.GetString("Option", "CopyFormat", "?"), "%i\\n");
    EXPECT_EQ(reread.GetInt("Watch", "Interval", -1), 2500);
    int l = 0, t = 0, r = 0, b = 0;
    const std::string placement = reread.GetString("Window", "Frame", "");
    ASSERT_EQ(std::sscanf(placement.c_str(), "%d,%d,%d,%d", &l, &t, &r, &b), 4) << placement;
    EXPECT_EQ(r - l, 640);
    EXPECT_EQ(b - t, 480);
    // The hop list's column widths in a section of their own, back in the next run.
    EXPECT_EQ(QString::fromStdString(reread.GetString("Columns", "HopList", "")).section(',', 1, 1), "123");
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_EQ(frame->View()->header()->sectionSize(1), 123);
    EXPECT_EQ(frame->View()->Tracer().Engine().Watch().Interval, 2500);
}

TEST_F(FrameTest, ClosingDuringARunStopsAndWaitsASecond)
{
    MakeFrame();
    StartBlockedTrace();
    // The wait is asked for once, a second long, after the run was told to stop and
    // before anything is saved.
    std::vector<std::string> waits;
    frame->closeWait = [&](int ms) {
        waits.push_back(std::to_string(ms) + " " + Pane1().toStdString() + " history " +
                        std::to_string(ReadFile(m_historyPath).size()));
    };
    // The window manager's close button goes the same way as Exit.
    frame->close();
    EXPECT_EQ(waits, std::vector<std::string>{"1000 STOP history 0"});
    EXPECT_EQ(Pane1(), "STOP");
    EXPECT_EQ(ReadFile(m_historyPath), "10.9.9.9\r\n");
    OpenGate();
    frame.reset(); // the worker ends
}

TEST_F(FrameTest, CommandLineStartsThroughTheEnablingTest)
{
    std::ofstream(m_historyPath, std::ios::binary) << "old\r\n";
    MakeFrame();
    kv::ProcessCommandLine(*frame, "-p -t");
    Pump();
    EXPECT_EQ(BoxText(), "old");
    EXPECT_EQ(Pane1(), "");

    kv::ProcessCommandLine(*frame, "-p 10.0.0.5 -t");
    EXPECT_EQ(BoxText(), "10.0.0.5");
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane1(), "PING");

    // While running, a posted Trace fails the enabling test and does nothing.
    kv::ProcessCommandLine(*frame, "10.0.0.6");
    Pump();
    EXPECT_EQ(Pane1(), "PING");
    EXPECT_EQ(frame->Bar()->Entries(), (std::vector<std::string>{"10.0.0.5", "old"}));
}

// Highlighting a menu item shows its prompt in pane 0 whether the item is enabled
// or not (Stop while idle, Copy with nothing selected).
// Alt+letter and a letter in an open menu reach one item: no two items of a menu
// (the hop list's pop-up too), nor two of the menu bar and the bar's buttons, share
// a mnemonic.
TEST_F(FrameTest, NoTwoItemsOfAMenuShareAMnemonic)
{
    MakeFrame();
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    QMenu popup;
    for (const MenuEntry& m : PopupMenu())
        if (!m.popup)
            popup.addAction(QString::fromUtf8(m.text));
    ASSERT_FALSE(popup.actions().isEmpty());
    EXPECT_EQ(kvtest::MnemonicClashes(*frame, {&popup}).join("\n").toStdString(), "");
}

TEST_F(FrameTest, DisabledMenuItemsShowTheirPrompts)
{
    MakeFrame();
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    frame->Router().UpdateAll(); // the idle pass: Stop and Copy disabled
    for (int id : {ID_STOP, ID_EDIT_COPY}) {
        QAction* action = frame->Action(id);
        SCOPED_TRACE(action->text().toStdString());
        EXPECT_FALSE(action->isEnabled());
        QMenu* menu = nullptr;
        for (QObject* o : action->associatedObjects())
            if ((menu = qobject_cast<QMenu*>(o)))
                break;
        ASSERT_NE(menu, nullptr);
        menu->popup(frame->mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        const QPoint at = menu->actionGeometry(action).center();
        QCursor::setPos(menu->mapToGlobal(at));
        QMouseEvent move(QEvent::MouseMove, at, menu->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &move);
        QCoreApplication::processEvents();
        EXPECT_EQ(Pane0(), action->statusTip());
        EXPECT_NE(Pane0(), "Ready");
        menu->hide();
        QStatusTipEvent none(QString{});
        QCoreApplication::sendEvent(frame.get(), &none);
    }
}

} // namespace
} // namespace kvtest
