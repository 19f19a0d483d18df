// View > History...: off until switched on; switched on, the window's rows and then
// its changes go into the file, and the dialog finds them with the filter box's
// language; a file that is not a history is said, in the dialog and the status bar.
// Rows a refresh takes off the list without a "-" line (a protocol switched off,
// another host's table read again, a source left) end in the history all the same.
#include "tests/viewer/ui/framefixture.h"

#include "viewer/history/historymodule.h"
#include "viewer/engine/tablesource.h"
#include "viewer/ui/historydlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <map>

using kvtest::Addr;
using kvtest::TcpRowOf;

namespace {

// Another host whose TCP table is whatever the test set last, read at once.
class TableHost : public kv::RemoteTableSource {
public:
    std::string Label() const override { return "host 192.0.2.7:161"; }
    std::vector<kv::KernelTcpRow> tcp;

protected:
    bool FetchRows(kv::KernelRows out, std::string&) override
    {
        if (kv::TableOf(out) == kv::KernelTable::Tcp)
            *std::get<std::vector<kv::KernelTcpRow>*>(out) = tcp;
        return true;
    }
};

class HistoryWindow : public kvtest::FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        agent.tcp = {TcpRowOf("10.0.0.5", 47001, "10.0.0.1", 80, 5), TcpRowOf("0.0.0.0", 22, "0.0.0.0", 0, 2)};
        agent.udp = {{Addr("0.0.0.0"), 47004}};
    }

    // Opens the dialog, lets act fill it, and closes it.
    void WithDialog(const std::function<void(kv::CHistoryDlg&)>& act)
    {
        frame->SetHistoryDialogHook([&](kv::CHistoryDlg& dlg) {
            act(dlg);
            QTimer::singleShot(0, &dlg, &QDialog::accept);
        });
        frame->OnHistory();
    }

    // Whether each connection of the file has ended, by its local port.
    std::map<int, bool> EndedByPort(const std::string& file)
    {
        std::map<int, bool> ended;
        std::string why;
        EXPECT_TRUE(kv::ReadHistoryFile(
            file, {},
            [&](const kv::HistoryConnection& c) {
                ended[c.localPort] = c.ended;
                return true;
            },
            why))
            << why;
        return ended;
    }

    // The rows a search shows, their "Connection" cells.
    static std::vector<std::string> Found(kv::CHistoryDlg& dlg)
    {
        std::vector<std::string> rows;
        for (int i = 0; i < dlg.Results()->topLevelItemCount(); ++i)
            rows.push_back(dlg.Results()->topLevelItem(i)->text(2).toStdString());
        return rows;
    }
};

TEST_F(HistoryWindow, SwitchedOnTheWindowKeepsItsRowsAndChangesAndTheDialogFindsThem)
{
    const std::string file = Path("history.db");
    store->WriteString("History", "File", file);
    Start();
    EXPECT_FALSE(frame->IsRecordingHistory()) << "off unless switched on";
    EXPECT_FALSE(std::ifstream(file).good());

    WithDialog([&](kv::CHistoryDlg& dlg) {
        EXPECT_EQ(dlg.File().toStdString(), file);
        EXPECT_FALSE(dlg.Record());
        dlg.RecordBox()->setChecked(true);
    });
    ASSERT_TRUE(frame->IsRecordingHistory());
    EXPECT_EQ(store->GetInt("History", "Record", 0), 1);

    // A change: one connection ends, another comes. Update (a refresh) takes the
    // rows gone off the list without a "-" line: they have ended all the same.
    agent.tcp.erase(agent.tcp.begin());
    agent.tcp.push_back(TcpRowOf("10.0.0.5", 47002, "10.0.0.2", 443, 5));
    ASSERT_TRUE(frame->Router().Execute(kv::viewer::ID_UPDATE));

    std::vector<kv::HistoryConnection> all;
    std::string why;
    ASSERT_TRUE(kv::ReadHistoryFile(
        file, {},
        [&](const kv::HistoryConnection& c) {
            all.push_back(c);
            return true;
        },
        why))
        << why;
    ASSERT_EQ(all.size(), 4u);
    std::map<int, bool> ended;
    for (const kv::HistoryConnection& c : all)
        ended[c.localPort] = c.ended;
    EXPECT_EQ(ended, (std::map<int, bool>{{22, false}, {47001, true}, {47002, false}, {47004, false}}));
    EXPECT_EQ(all.back().localPort, 47002); // the change came after the rows there

    struct Case {
        const char* filter;
        const char* since;
        std::vector<std::string> rows;
    } cases[] = {
        {"port 443", "", {"TCP 10.0.0.5:47002 10.0.0.2:443"}},
        {"tcp 10.0.0.5", "", {"TCP 10.0.0.5:47001 10.0.0.1:80", "TCP 10.0.0.5:47002 10.0.0.2:443"}},
        {"udp", "1h", {"UDP 0.0.0.0:47004"}},
        {"udp", "@4000000000", {}},
    };
    WithDialog([&](kv::CHistoryDlg& dlg) {
        EXPECT_TRUE(dlg.Record());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.filter + std::string(" since ") + c.since);
            dlg.FilterBox()->setText(QString::fromUtf8(c.filter));
            dlg.SinceBox()->setText(QString::fromUtf8(c.since));
            dlg.Search();
            std::vector<std::string> found = Found(dlg);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, c.rows) << dlg.Status()->text().toStdString();
        }
        dlg.SinceBox()->setText("yesterday");
        dlg.Search();
        EXPECT_TRUE(dlg.Status()->text().startsWith("Not a time: \"yesterday\"")) << dlg.Status()->text().toStdString();
        // Switched off again when the dialog closes.
        dlg.RecordBox()->setChecked(false);
    });
    EXPECT_FALSE(frame->IsRecordingHistory());
    EXPECT_EQ(store->GetInt("History", "Record", 1), 0);
}

TEST_F(HistoryWindow, RowsARefreshTakesAwayEndAsAnUpdatesDo)
{
    const std::string file = Path("history.db");
    store->WriteString("History", "File", file);
    store->WriteInt("History", "Record", 1);
    store->WriteInt("Option", "Resolve", 0);
    Start();
    ASSERT_TRUE(frame->IsRecordingHistory());
    EXPECT_EQ(EndedByPort(file), (std::map<int, bool>{{22, false}, {47001, false}, {47004, false}}));

    // UDP switched off: its row leaves the list; on again, it is a new sighting.
    ASSERT_TRUE(frame->Router().Execute(kv::viewer::ID_UDP));
    EXPECT_EQ(EndedByPort(file), (std::map<int, bool>{{22, false}, {47001, false}, {47004, true}}));
    ASSERT_TRUE(frame->Router().Execute(kv::viewer::ID_UDP));
    std::vector<kv::HistoryConnection> udp;
    std::string why;
    ASSERT_TRUE(kv::ReadHistoryFile(
        file, {},
        [&](const kv::HistoryConnection& c) {
            if (!c.tcp)
                udp.push_back(c);
            return true;
        },
        why))
        << why;
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_TRUE(udp[0].ended);
    EXPECT_FALSE(udp[1].ended);

    // Another host: the rows of this computer end as it is connected; a refresh
    // of the host that no longer lists one of its rows ends that one.
    auto owned = std::make_unique<TableHost>();
    TableHost& host = *owned;
    host.tcp = {TcpRowOf("10.1.1.1", 5001, "10.1.1.9", 40000, 5), TcpRowOf("10.1.1.1", 5002, "10.1.1.9", 40001, 5)};
    frame->UseRemoteSource(std::move(owned));
    ASSERT_TRUE(kvtest::PumpEventsUntil([&] { return frame->Remote() && !frame->Remote()->Busy(); }));
    EXPECT_EQ(EndedByPort(file),
              (std::map<int, bool>{{22, true}, {47001, true}, {47004, true}, {5001, false}, {5002, false}}));
    host.tcp.pop_back();
    frame->OnUpdate();
    ASSERT_TRUE(kvtest::PumpEventsUntil([&] { return !frame->Remote()->Busy() && View().List().Count() == 1; }));
    EXPECT_EQ(EndedByPort(file),
              (std::map<int, bool>{{22, true}, {47001, true}, {47004, true}, {5001, false}, {5002, true}}));
}

TEST_F(HistoryWindow, AFileThatIsNotAHistoryIsSaidAndLeftAsItWas)
{
    const std::string file = Path("notes.txt");
    std::ofstream(file) << "my notes\n";
    store->WriteString("History", "File", file);
    Start();
    WithDialog([&](kv::CHistoryDlg& dlg) {
        dlg.Search();
        EXPECT_EQ(dlg.Status()->text().toStdString(),
                  "The history file " + file +
                      " is not a connection history (not an SQLite database); it is left as it is");
        EXPECT_EQ(dlg.Results()->topLevelItemCount(), 0);
        dlg.RecordBox()->setChecked(true);
    });
    EXPECT_FALSE(frame->IsRecordingHistory());
    EXPECT_EQ(store->GetInt("History", "Record", 1), 0);
    EXPECT_NE(frame->statusBar()->currentMessage().toStdString().find("is not a connection history"), std::string::npos)
        << frame->statusBar()->currentMessage().toStdString();
    EXPECT_EQ(kvtest::ReadFile(file), "my notes\n");
}

} // namespace
