// The Peer AS and Country columns and the filter's "as" and "country" forms on the
// real window, over a scripted table and databases the test writes: the columns
// appear only with their database, cells and tool tips tell the peer's owner, and a
// file that cannot be read is said once with the columns left hidden.
#include "tests/viewer/ui/framefixture.h"

#include "common/netowner/netowner.h"
#include "tests/support/netownerdb.h"
#include "tests/support/viewer/logmessages.h"
#include "viewer/resources/viewerids.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>

using namespace kv::viewer;
using kvtest::Addr;
using kvtest::TcpRowOf;

namespace {

class OwnerColumns : public kvtest::FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        agent.tcp = {
            TcpRowOf("10.0.0.5", 47001, "10.0.1.1", 443, 5),    // AS 64512, ZZ
            TcpRowOf("10.0.0.5", 47002, "192.168.7.20", 22, 5), // AS 64513, no country
            TcpRowOf("10.0.0.5", 47003, "172.16.0.9", 80, 5),   // neither
            TcpRowOf("10.0.1.1", 47004, "0.0.0.0", 0, 2),       // a listener: no peer
        };
        agent.udp = {{Addr("10.0.1.1"), 47005}}; // a local address in the AS: no peer either
        kvtest::WriteAsDatabase(
            asPath, {{"10.0.1.0/24", 64512, "Example Transit"}, {"192.168.0.0/16", 64513, "Example Campus"}});
        kvtest::WriteCountryDatabase(countryPath, {{"10.0.0.0/8", "ZZ", "Nowhere"}});
    }
    void TearDown() override
    {
        FrameFixture::TearDown();
        kv::NetOwners::Shared().Close();
    }

    void UseDatabases(const std::string& as, const std::string& country)
    {
        store->WriteString("Lookup", "AsnDatabase", as);
        store->WriteString("Lookup", "CountryDatabase", country);
    }
    QAction* ColumnAction(int column)
    {
        return frame->findChild<QAction*>(QString("action%1").arg(ID_COLUMN_FIRST + column - kv::COL_RTT));
    }
    bool Hidden(int column) { return View().header()->isSectionHidden(column); }
    // The cells of a column, row by row, with the filter as typed.
    std::vector<std::string> Column(int column, int role = Qt::DisplayRole)
    {
        std::vector<std::string> cells;
        const kv::ConnModel& m = View().Model();
        for (int r = 0; r < m.rowCount(); ++r)
            cells.push_back(m.data(m.index(r, column), role).toString().toStdString());
        return cells;
    }
    void Filter(const char* text)
    {
        QLineEdit* box = frame->FilterBox();
        box->clear();
        QTest::keyClicks(box, QString::fromLatin1(text));
        Idle();
    }
    std::vector<uint16_t> ShownLocalPorts()
    {
        std::vector<uint16_t> ports;
        const kv::ConnModel& m = View().Model();
        for (int r = 0; r < m.rowCount(); ++r)
            ports.push_back(m.Record(r)->localPort);
        return ports;
    }

    const std::string asPath = Path("as.mmdb"), countryPath = Path("country.mmdb");
};

TEST_F(OwnerColumns, HiddenWithoutADatabaseAndFilledWithOne)
{
    Start();
    EXPECT_TRUE(Hidden(kv::COL_PEER_AS));
    EXPECT_TRUE(Hidden(kv::COL_COUNTRY));
    ASSERT_TRUE(ColumnAction(kv::COL_PEER_AS));
    EXPECT_FALSE(ColumnAction(kv::COL_PEER_AS)->isVisible());
    frame.reset();

    UseDatabases(asPath, countryPath);
    Start();
    EXPECT_EQ(frame->MessagePaneText(), "Ready");
    EXPECT_FALSE(Hidden(kv::COL_PEER_AS));
    EXPECT_FALSE(Hidden(kv::COL_COUNTRY));
    EXPECT_EQ(View().Model().headerData(kv::COL_PEER_AS, Qt::Horizontal, Qt::DisplayRole).toString(), "Peer AS");
    EXPECT_EQ(View().Model().headerData(kv::COL_COUNTRY, Qt::Horizontal, Qt::DisplayRole).toString(), "Country");
    Filter("tcp");
    ASSERT_EQ(ShownLocalPorts(), (std::vector<uint16_t>{47001, 47002, 47003, 47004}));
    EXPECT_EQ(Column(kv::COL_PEER_AS),
              (std::vector<std::string>{"AS64512 Example Transit", "AS64513 Example Campus", "", ""}));
    EXPECT_EQ(Column(kv::COL_COUNTRY), (std::vector<std::string>{"ZZ", "", "", ""}));
    const std::vector<std::string> tips = Column(kv::COL_PEER_AS, Qt::ToolTipRole);
    EXPECT_EQ(tips[0], "AS64512 Example Transit\nNetwork 10.0.1.0/24\nCountry Nowhere (ZZ)");
    EXPECT_EQ(tips[1], "AS64513 Example Campus\nNetwork 192.168.0.0/16");
    EXPECT_EQ(tips[2], "");
    EXPECT_EQ(Column(kv::COL_COUNTRY, Qt::ToolTipRole)[0], tips[0]);

    // Switched off in View > Columns, it stays off the next time.
    QAction* peerAs = ColumnAction(kv::COL_PEER_AS);
    ASSERT_TRUE(peerAs && peerAs->isVisible() && peerAs->isChecked());
    peerAs->trigger();
    EXPECT_TRUE(Hidden(kv::COL_PEER_AS));
    frame->close();
    frame.reset();
    Start();
    EXPECT_TRUE(Hidden(kv::COL_PEER_AS));
    EXPECT_FALSE(Hidden(kv::COL_COUNTRY));
}

TEST_F(OwnerColumns, FilterFormsFindThePeersOwner)
{
    UseDatabases(asPath, countryPath);
    Start();
    const struct {
        const char* filter;
        std::vector<uint16_t> ports;
    } cases[] = {
        {"as 64512", {47001}}, // the listener and the UDP row sit in it, but have no peer
        {"as AS64513", {47002}}, {"AS as64513", {47002}},
        {"as 64999", {}},        {"as 0", {}},
        {"as transit", {}}, // a name is no AS number
        {"country zz", {47001}}, {"country ZZ port 443", {47001}},
        {"country XA", {}},      {"as", {47001, 47002, 47003, 47004, 47005}}, // the value still to come
    };
    for (const auto& c : cases) {
        Filter(c.filter);
        EXPECT_EQ(ShownLocalPorts(), c.ports) << "filter \"" << c.filter << "\"";
    }
    // Without the databases the forms find nothing.
    frame.reset();
    UseDatabases("", "");
    Start();
    Filter("as 64512");
    EXPECT_TRUE(ShownLocalPorts().empty());
}

// The log's name lines tell the named address's AS and country too.
TEST_F(OwnerColumns, TheLogsNameLinesEndInTheOwner)
{
    UseDatabases(asPath, countryPath);
    store->WriteInt("Option", "Log", 1);
    Start();
    ResolveAll({{"10.0.1.1", "core.test"}, {"172.16.0.9", "other.test"}});
    Idle();
    const std::vector<std::string> log = kvtest::LogMessages(LogPath());
    EXPECT_EQ(std::count(log.begin(), log.end(), "# 10.0.1.1 = core.test as=64512 country=ZZ"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "# 172.16.0.9 = other.test as=- country=-"), 1);
}

TEST_F(OwnerColumns, AFileThatCannotBeReadIsSaidAndItsColumnStaysHidden)
{
    const std::string empty = Path("empty.mmdb");
    QFile f(QString::fromStdString(empty));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    UseDatabases(empty, countryPath);
    Start();
    EXPECT_EQ(frame->MessagePaneText().toStdString(),
              "The AS database " + empty + " could not be read: the file is empty");
    EXPECT_TRUE(messages.empty()) << "no message box";
    EXPECT_TRUE(Hidden(kv::COL_PEER_AS));
    EXPECT_FALSE(Hidden(kv::COL_COUNTRY));
    EXPECT_EQ(View().List().Count(), 5u);
}

} // namespace
