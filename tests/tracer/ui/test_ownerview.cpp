// Who owns each hop's network in the window, from databases the test writes: the AS
// column appears only with an AS database, the Host and AS cells' tool tips name the
// AS, network and country, the end of a run shows the AS path, and a database that
// cannot be read is said in the message pane with the column left hidden.
#include "tests/tracer/ui/framefixture.h"

#include "common/netowner/netowner.h"
#include "tests/support/netownerdb.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>

#include <fstream>

namespace kvtest {
namespace {

std::string TipAt(kv::CHopList* view, int row, int column)
{
    QToolTip::hideText();
    EXPECT_TRUE(PumpEventsUntil([] { return !QToolTip::isVisible(); }, 10000));
    const QRect r = view->visualRect(view->Model().index(row, 0));
    const QHeaderView* h = view->header();
    const QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, r.center().y());
    QHelpEvent e(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view->viewport(), &e);
    const std::string tip = QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    QToolTip::hideText();
    return tip;
}

class OwnerView : public FrameTest {
protected:
    void TearDown() override
    {
        FrameTest::TearDown();
        kv::NetOwners::Shared().Close();
    }
    std::string DbPath(const char* name) const
    {
        return (std::filesystem::temp_directory_path() / (m_app + name)).string();
    }
    // A trace of four hops, each answering once: 10.0.0.1 .. 10.0.0.3, then 10.9.0.9.
    void Trace()
    {
        kv::RunSession& session = frame->View()->Session();
        const uint32_t run = session.BeginTrace(Addr("10.9.0.9"));
        const char* hops[] = {"10.0.0.1", "10.0.1.1", "10.0.1.2", "10.9.0.9"};
        for (int hop = 1; hop <= 4; ++hop) {
            kv::TraceResult r{hop, Addr(hops[hop - 1]), 0, 4, run, 4000};
            frame->View()->Tracer().OnTraceResult(&r, run);
        }
        frame->View()->Tracer().OnTraceResult(nullptr, run);
        Pump();
    }
};

TEST_F(OwnerView, TheAsColumnTipsAndPathComeWithTheDatabase)
{
    MakeFrame();
    frame->resize(1200, 480);
    kv::CHopList* view = frame->View();
    EXPECT_TRUE(view->header()->isSectionHidden(kv::hopcol::kAsColumn)) << "no database: no AS column";
    Trace();
    EXPECT_EQ(view->OwnerTip(0), "");
    EXPECT_EQ(frame->MessagePaneText().toStdString().find("AS path"), std::string::npos);

    const std::string as = DbPath("as.mmdb"), country = DbPath("country.mmdb");
    WriteAsDatabase(as, {{"10.0.1.0/24", 64512, "Example Transit"}, {"10.9.0.0/16", 64513, "Example Edge"}});
    WriteCountryDatabase(country, {{"10.0.0.0/8", "ZZ", "Nowhere"}});
    store->WriteString("Lookup", "AsnDatabase", as);
    store->WriteString("Lookup", "CountryDatabase", country);
    store->Sync();
    MakeFrame();
    frame->resize(1200, 480);
    view = frame->View();
    ASSERT_FALSE(view->header()->isSectionHidden(kv::hopcol::kAsColumn));
    EXPECT_EQ(view->model()->headerData(kv::hopcol::kAsColumn, Qt::Horizontal).toString(), "AS");
    Trace();
    ASSERT_EQ(Rows(), 4);
    const char* cells[] = {"", "64512 Example Transit", "64512 Example Transit", "64513 Example Edge"};
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(kv::CellText(*view->Model().Record(row), kv::hopcol::kAsColumn), cells[row]) << row;
    EXPECT_EQ(view->OwnerTip(0), "Country Nowhere (ZZ)");
    EXPECT_EQ(view->OwnerTip(1), "AS64512 Example Transit\nNetwork 10.0.1.0/24\nCountry Nowhere (ZZ)");
    EXPECT_EQ(TipAt(view, 3, kv::hopcol::kAsColumn), "AS64513 Example Edge\nNetwork 10.9.0.0/16\nCountry Nowhere (ZZ)");
    // Both hops in AS 64512 count once; the hop without an AS is left out.
    EXPECT_NE(frame->MessagePaneText().toStdString().find("AS path: 64512 \u2192 64513"), std::string::npos)
        << frame->MessagePaneText().toStdString();
    // The copy format's %a and %A.
    view->Tracer().CopyFormat() = "%o %a %A;";
    view->selectAll();
    EXPECT_EQ(view->SelectionText(), "1  ;2 64512 Example Transit;3 64512 Example Transit;4 64513 Example Edge;");
    std::remove(as.c_str());
    std::remove(country.c_str());
}

TEST_F(OwnerView, ADatabaseThatCannotBeReadIsSaidAndTheColumnStaysHidden)
{
    const std::string broken = DbPath("broken.mmdb");
    std::ofstream(broken) << "\x89PNG\r\n\x1a\n";
    store = std::make_unique<kv::SettingsStore>(m_app);
    store->WriteString("Lookup", "AsnDatabase", broken);
    store->Sync();
    MakeFrame();
    EXPECT_TRUE(frame->View()->header()->isSectionHidden(kv::hopcol::kAsColumn));
    EXPECT_EQ(frame->MessagePaneText().toStdString().rfind("The AS database " + broken + " could not be read: ", 0), 0u)
        << frame->MessagePaneText().toStdString();
    std::remove(broken.c_str());
}

} // namespace
} // namespace kvtest
