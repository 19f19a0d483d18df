#pragma once
// The real Portlume frame on a scripted connection table, a settable clock, a
// scripted name service and a settings store of its own.
#include "common/platform/settingsstore.h"
#include "tests/support/fakehostlookup.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "viewer/engine/connclock.h"
#include "tests/support/viewer/memoryagent.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/ui/viewerframe.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace kvtest {

inline kv::KernelTcpRow TcpRowOf(const char* local, uint32_t lport, const char* remote, uint32_t rport, uint32_t state)
{
    return kv::KernelTcpRow{state, Addr(local), lport, Addr(remote), rport};
}

class FrameFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    kv::ManualConnClock clock{1000000};
    kv::MemoryAgent agent;
    FakeHostLookup lookups;
    std::unique_ptr<kv::SettingsStore> store;
    std::unique_ptr<kv::ConnSession> session; // outlives the window
    std::unique_ptr<kv::CViewerFrame> frame;
    std::vector<QString> messages;
    // Sockets that end, told to the window (none unless a test gives a watch).
    std::function<std::unique_ptr<kv::DestroyWatch>()> endedWatch;

    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }
    std::string LogPath() const { return Path("log.txt"); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<kv::SettingsStore>(UniqueName("PortlumeTest"));
        // Defaults except where a test says otherwise: a log in the test's folder,
        // and tools that do not exist.
        store->WriteString("Option", "LogFile", LogPath());
        store->WriteString("Option", "ProgTrace", Path("no-such-tracer"));
        store->WriteString("Option", "ProgPing", Path("no-such-pinger"));
    }

    void TearDown() override
    {
        frame.reset();
        session.reset();
        if (store) {
            const std::string file = store->FileName();
            store.reset();
            QFile::remove(QString::fromStdString(file));
        }
    }

    void Start()
    {
        store->Sync();
        kv::ViewerEnv env;
        env.clock = &clock;
        env.agent = &agent;
        env.lookup = &lookups;
        env.endedWatch = endedWatch;
        frame.reset();
        session = std::make_unique<kv::ConnSession>(env);
        frame = std::make_unique<kv::CViewerFrame>(*session, *store);
        frame->View().SetMessageSink([this](const QString& m) { messages.push_back(m); });
        ASSERT_TRUE(frame->Create());
        frame->resize(700, 400);
        frame->show();
        Idle();
    }

    // What the idle pass does whenever the event loop is about to wait.
    void Idle()
    {
        QCoreApplication::processEvents();
        frame->Router().UpdateAll();
    }

    kv::CConnView& View() { return frame->View(); }
    kv::ViewOptions& Options() { return View().Options(); }
    QAction* Action(int id) { return frame->Action(id); }
    bool Enabled(int id) { return frame->Router().State(id).Enabled(); }
    bool Checked(int id) { return frame->Router().State(id).Checked(); }

    void TimerCycle(int seconds)
    {
        clock.Advance(seconds);
        ASSERT_NE(frame->TimerId(), 0) << "no update timer runs";
        QTimerEvent e(frame->TimerId());
        QCoreApplication::sendEvent(frame.get(), &e);
    }

    // The shown rows as their log texts with the mark, in row order; also checks
    // that every row stands for a record of the list, in list order.
    std::vector<std::string> Rows()
    {
        std::vector<std::string> rows;
        const kv::ConnModel& m = View().Model();
        auto it = View().List().Items().begin();
        for (int r = 0; r < m.rowCount(); ++r, ++it) {
            const kv::CConnItem* item = m.Record(r);
            if (!item || it == View().List().Items().end() || item != &*it) {
                ADD_FAILURE() << "row " << r << " does not match the list";
                return rows;
            }
            EXPECT_EQ(m.RowOf(*item), r);
            rows.push_back(std::to_string(item->mark) + " " + item->GetLogText());
        }
        EXPECT_EQ(size_t(m.rowCount()), View().List().Count()) << "rows and records differ";
        return rows;
    }

    // Finishes every lookup the resolver starts: a name from names, else error 2.
    void ResolveAll(const std::map<std::string, std::string>& names)
    {
        for (int guard = 0; guard < 100 && !lookups.Outstanding().empty(); ++guard) {
            const uintptr_t h = lookups.Outstanding().front();
            const auto& s = *std::find_if(lookups.Starts().begin(), lookups.Starts().end(),
                                          [h](const FakeHostLookup::Started& st) { return st.handle == h; });
            const std::string dotted = kv::AddressText(s.address);
            const auto n = names.find(dotted);
            if (n != names.end())
                lookups.Succeed(h, n->second);
            else
                lookups.Fail(h, 2);
            QCoreApplication::processEvents();
        }
    }
};

} // namespace kvtest
