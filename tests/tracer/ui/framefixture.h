#pragma once
// A real CFrame for in-process tests: its own settings store and history file, a
// scripted name lookup, a resolver for destination texts that never leaves the
// process, and sockets the test controls.
#include "common/ipv6text.h"
#include "common/platform/settingsstore.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/destbar.h"
#include "tracer/ui/frame.h"
#include "tests/support/waits.h"
#include "tests/support/fakehostlookup.h"
#include "tests/support/icmpfake.h"
#include "tests/support/testmain.h"

#include <functional>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace kvtest {

// Gate sockets (kvtest::ScriptedSocket on an idle gate): sends succeed and every wait
// for a reply blocks until the gate opens, so a run stays Running as long as the test
// wants.
inline std::unique_ptr<kv::IcmpTransport> GateSocket(std::shared_ptr<WaitGate> gate, int openError = 0,
                                                     std::string failureReason = {})
{
    auto s = std::make_unique<ScriptedSocket>(std::move(gate));
    s->openError = openError;
    s->failureReason = std::move(failureReason);
    return s;
}

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app = UniqueName("HoplarkT");
        m_dir = std::filesystem::temp_directory_path() / m_app;
        std::filesystem::create_directories(m_dir);
        m_historyPath = (m_dir / "Hoplark.txt").string();
    }
    void TearDown() override
    {
        if (frame) {
            OpenGate();
            // The resolver hook below reads this fixture from lookup threads.
            WaitFor([] { return kv::DestinationLookup::RunningThreads() == 0; });
            frame.reset();
        }
        tracer.reset();
        store.reset();
        std::filesystem::remove_all(m_dir);
    }

    // Creates the frame (history and settings as they are on disk now) and shows it.
    // realSockets: the runs keep the window's own sockets instead of gate sockets.
    void MakeFrame(bool realSockets = false)
    {
        if (!store)
            store = std::make_unique<kv::SettingsStore>(m_app);
        frame.reset(); // the window goes before its session
        tracer = std::make_unique<kv::TracerSession>(&lookups);
        frame = std::make_unique<kv::CFrame>(*store, *tracer, m_historyPath);
        frame->resolveDestination = [this](const std::string& text, kv::AddressChoice choice, kv::HostAddress& out) {
            ++resolves;
            lastChoice = choice;
            out = kv::HostAddress();
            kv::Ipv6Bytes v6;
            if (kv::ParseIpv6Literal(text, v6)) {
                out = kv::HostAddress::V6(v6);
                return true;
            }
            uint32_t a = inet_addr(text.c_str());
            if (a == INADDR_NONE) {
                const auto it = names.find(text);
                if (it == names.end())
                    return false;
                a = it->second;
            }
            out = kv::HostAddress(a);
            return true;
        };
        ASSERT_TRUE(frame->Create());
        if (!realSockets)
            UseGateSockets();
        frame->View()->Tracer().Engine().Settings().Timeout = 500;
        frame->show();
        QApplication::setActiveWindow(frame.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        Pump();
    }

    // Runs from now on wait at a new, closed gate.
    void UseGateSockets()
    {
        gate = std::make_shared<WaitGate>();
        frame->View()->Tracer().SetSocketFactory([g = gate] { return GateSocket(g); });
    }

    void OpenGate()
    {
        if (gate)
            gate->Open();
    }

    // Lets posted events and the idle pass run.
    static void Pump()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    // Waits (pumping events) until pred holds; false after the time limit.
    static bool WaitFor(const std::function<bool()>& pred, int ms = 10000) { return kvtest::PumpEventsUntil(pred, ms); }

    bool Running() const { return frame->View()->IsRunning(); }
    void StartBlockedTrace(const char* address = "10.9.9.9")
    {
        frame->SetDestination(address);
        ASSERT_TRUE(frame->Router().Execute(kv::tracer::ID_TRACE));
        ASSERT_TRUE(WaitFor([this] { return Running(); }));
    }
    // Stops a run that waits at the gate (a run the worker has begun).
    void StopBlockedRun()
    {
        frame->Router().Execute(kv::tracer::ID_STOP);
        OpenGate();
        ASSERT_TRUE(WaitFor([this] { return !Running(); }));
        UseGateSockets();
        Pump();
    }

    // Feeds a trace result as the worker would (no run started: run 0).
    void TraceResult(int hop, const char* address, int probe, int time)
    {
        kv::TraceResult r{hop, address ? Addr(address) : 0u, probe, time};
        frame->View()->Tracer().OnTraceResult(&r);
    }
    void PingResult(const char* address, int probe, int time)
    {
        kv::PingResult r{Addr(address), probe, time};
        frame->View()->Tracer().OnPingResult(&r);
    }

    QComboBox* Box() const { return frame->Bar()->Box(); }
    QLineEdit* Edit() const { return Box()->lineEdit(); }
    std::string BoxText() const { return frame->Bar()->Text(); }
    QString Pane0() const { return frame->MessagePaneText(); }
    QString Pane1() const { return frame->StatePaneText(); }
    int Rows() const { return frame->View()->Model().rowCount(); }
    std::string Cell(int row, int column) const
    {
        return frame->View()->Model().index(row, column).data().toString().toStdString();
    }
    QRect RowRect(int row) const { return frame->View()->visualRect(frame->View()->Model().index(row, 1)); }

    std::string m_app;
    std::filesystem::path m_dir;
    std::string m_historyPath;
    std::map<std::string, uint32_t> names;
    std::atomic<kv::AddressChoice> lastChoice{kv::AddressChoice::Auto}; // the choice the last resolve had
    std::atomic<int> resolves{0};                                       // the hook runs on lookup threads for names
    FakeHostLookup lookups;
    std::unique_ptr<kv::SettingsStore> store;
    std::unique_ptr<kv::TracerSession> tracer;
    std::unique_ptr<kv::CFrame> frame;
    std::shared_ptr<WaitGate> gate;
};

} // namespace kvtest
