// The window over IPv6: an IPv6 destination as typed, the Address column for IPv6
// addresses, the Prefer IPv6 toggle in a section of its own, and -4/-6 of the command
// line reaching the resolution.
#include "tests/tracer/ui/framefixture.h"
#include "common/window/reportlist.h"
#include "tracer/app/app.h"
#include "tracer/resources/resource.h"

#include <QAction>
#include <QHeaderView>

namespace kvtest {
namespace {

using namespace kv::tracer;

// Drives a whole tracer window through its IPv6 behaviour. One test hands results straight to the
// tracer, as a worker would, then pumps events before reading cells; the others start runs through
// the menu router or the command line and look at the address choice that reached the resolution.
// A run starts asynchronously, so each test waits for Running() before checking it, and stops the
// blocked run before starting the next.
void Feed6(kv::CFrame& frame, int hop, const char* address, int probe, int time)
{
    kv::TraceResult r{hop, Ip6(address), probe, time};
    frame.View()->Tracer().OnTraceResult(&r);
}

TEST_F(FrameTest, AnIpv6DestinationTracesAsTypedAndItsRowsShowIpv6Addresses)
{
    MakeFrame();
    // Rows as the worker delivers them (no run begun: run 0).
    Feed6(*frame, 1, "2001:db8:1::1", 0, 3);
    Feed6(*frame, 2, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 0, 7);
    Pump();
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(Cell(0, 2), "2001:db8:1::1");
    EXPECT_EQ(Cell(1, 2), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
    // The doubled backslash leaves a literal \n in the format, which the copy expands to the line
    // break expected below.
    frame->View()->Tracer().CopyFormat() = "%o %i\\n";
    frame->View()->selectAll();
    EXPECT_EQ(frame->View()->SelectionText(), "1 2001:db8:1::1\n2 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff\n");

    // Measured with IPv6 rows already listed, so the growth checked further down comes from
    // starting an IPv6 run, not from the rows.
    const int dottedWidth = frame->View()->header()->sectionSize(2);
    StartBlockedTrace("10.0.0.9");
    EXPECT_EQ(frame->View()->header()->sectionSize(2), dottedWidth) << "an IPv4 run keeps the column";
    StopBlockedRun();

    frame->SetDestination("[2001:db8::9]");
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    EXPECT_FALSE(frame->ResolvingDestination()) << "a literal needs no lookup thread";
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane0(), "Destination: 2001:db8::9");
    EXPECT_EQ(Pane1(), "TRACE");
    // The bar keeps the brackets as typed, newest entry first, while the pane shows the bare
    // address.
    EXPECT_EQ(frame->Bar()->Entries(), (std::vector<std::string>{"[2001:db8::9]", "10.0.0.9"}));
    StopBlockedRun();

    // Wide enough for a typical global address; a longer one shows its beginning.
    const QFontMetrics metrics = frame->View()->fontMetrics();
    const int width = frame->View()->header()->sectionSize(2);
    EXPECT_GT(width, dottedWidth);
    EXPECT_GE(width - 8, metrics.horizontalAdvance("2001:db8:ffff:ffff:ffff::ffff"));
    // The same room as in the check above, now with an address of eight full groups, which must
    // not fit.
    bool cut = false;
    kv::FitCellText(metrics, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", width - 8, &cut);
    EXPECT_TRUE(cut) << "the whole text is its tooltip";
    // A width the user chose afterwards stands for later IPv6 runs.
    frame->View()->header()->resizeSection(2, dottedWidth);
    StartBlockedTrace("2001:db8::9");
    StopBlockedRun();
    EXPECT_EQ(frame->View()->header()->sectionSize(2), dottedWidth);
}

TEST_F(FrameTest, PreferIpv6IsAToggleStoredInASectionOfItsOwn)
{
    names["gw.test"] = Addr("10.0.0.1");
    MakeFrame();
    QAction* toggle = frame->Action(ID_PREFER_IPV6);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "Prefer IPv&6");
    EXPECT_TRUE(toggle->isCheckable());
    const struct {
        bool prefer;
        kv::AddressChoice choice;
    } steps[] = {{false, kv::AddressChoice::Auto}, {true, kv::AddressChoice::PreferV6}};
    for (const auto& step : steps) {
        // The command flips the state, so it runs only on a mismatch: not for the first step if
        // the window starts with the toggle off, once for the second.
        if (frame->PreferIpv6() != step.prefer) {
            ASSERT_TRUE(frame->Router().Execute(ID_PREFER_IPV6));
        }
        frame->Router().UpdateAll();
        EXPECT_EQ(toggle->isChecked(), step.prefer);
        frame->SetDestination("gw.test");
        ASSERT_TRUE(frame->Router().Execute(ID_PING));
        ASSERT_TRUE(WaitFor([this] { return Running(); }));
        // Read only once the run is up, because the lookup has to have happened by then.
        EXPECT_EQ(lastChoice.load(), step.choice);
        StopBlockedRun();
    }
    frame->Router().Execute(ID_APP_EXIT);
    {
        // A second store sees only what the exit wrote; the default of -1 tells a missing key from
        // a stored 0.
        kv::SettingsStore reread(m_app);
        EXPECT_EQ(reread.GetInt("Network", "PreferIPv6", -1), 1);
        EXPECT_EQ(reread.GetInt("Option", "PreferIPv6", -1), -1) << "the described section keeps its keys";
    }
    // Both go, so the next window can know the choice only from the stored settings.
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_TRUE(frame->PreferIpv6());
}

TEST_F(FrameTest, FamilyOptionsOfTheCommandLineChooseForTheWholeWindow)
{
    names["gw.test"] = Addr("10.0.0.1");
    MakeFrame();
    // Turned on first, so that OnlyV4 below proves an override and not just a default.
    ASSERT_TRUE(frame->Router().Execute(ID_PREFER_IPV6));
    kv::ProcessCommandLine(*frame, "-4 -p gw.test");
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(lastChoice.load(), kv::AddressChoice::OnlyV4) << "over the stored choice";
    StopBlockedRun();
    // Without a destination the option starts nothing itself; it replaces the earlier -4 and holds
    // for the trace started from the window.
    kv::ProcessCommandLine(*frame, "-6");
    frame->SetDestination("gw.test");
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(lastChoice.load(), kv::AddressChoice::OnlyV6);
    StopBlockedRun();
}

} // namespace
} // namespace kvtest
