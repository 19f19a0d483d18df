// The probe engine and the tracer window against hostile and foreign traffic in the
// namespace topology: forged reports and replies sent from a router, another
// program pinging the same host, and a flood of echo requests at the client.
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/tick.h"
#include "tests/support/fakehostlookup.h"
#include "tests/support/guiapp.h"
#include "tests/support/tracetopology.h"
#include "tests/support/icmpfake.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/ui/frame.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kvtest {
namespace {

using Topology = TraceTopology;

uint32_t A(const std::string& dotted) { return Addr(dotted); }

// A raw IP datagram carrying an ICMP message, with a source of the sender's choice.
Bytes Spoofed(uint32_t source, uint32_t destination, Bytes icmp)
{
    kv::Store16(icmp.data() + 2, 0);
    kv::Store16(icmp.data() + 2, kv::Checksum(icmp.data(), icmp.size()));
    // Sized once: growing a 20-byte vector draws a false bounds warning from gcc 12.
    Bytes d(20 + icmp.size(), 0);
    d[0] = 0x45;
    d[8] = 64;
    d[9] = IPPROTO_ICMP;
    std::memcpy(d.data() + 12, &source, 4);
    std::memcpy(d.data() + 16, &destination, 4);
    std::copy(icmp.begin(), icmp.end(), d.begin() + 20);
    return d;
}

// An ICMP error (type 11 or 3) quoting a packet of the given protocol to quotedTo,
// whose first 8 bytes look like our echo request.
Bytes ForgedReport(uint16_t identifier, uint16_t sequence, uint32_t quotedTo, uint8_t protocol)
{
    Bytes m(8 + 20 + 8, 0);
    m[0] = 11;
    m[8] = 0x45;
    m[8 + 8] = 1;
    m[8 + 9] = protocol;
    const uint32_t client = A(Topology::ClientAddress());
    std::memcpy(m.data() + 8 + 12, &client, 4);
    std::memcpy(m.data() + 8 + 16, &quotedTo, 4);
    m[28] = 8;
    kv::Store16(m.data() + 32, identifier);
    kv::Store16(m.data() + 34, sequence);
    return m;
}

Bytes EchoMessage(uint8_t type, uint16_t identifier, uint16_t sequence)
{
    Bytes m(64, 0x45);
    m[0] = type;
    m[1] = 0;
    kv::Store16(m.data() + 4, identifier);
    kv::Store16(m.data() + 6, sequence);
    kv::Store32(m.data() + 8, kv::TickCount());
    return m;
}

// Sends the datagrams (raw, header included) over and over from a namespace until
// stopped, a burst of them every millisecond (tens of thousands a second: as much as
// the client can read, so that loss in a full socket buffer does not stand in for
// the behaviour under test); Started() returns once the first thousand are out.
class Sender {
public:
    Sender(std::string ns, std::vector<Bytes> datagrams) : m_datagrams(std::move(datagrams))
    {
        m_thread = std::thread([this, ns] {
            RunInNamespace(ns, [this] { Loop(); });
            Mark(); // never leave Started() waiting
        });
    }
    ~Sender() { Stop(); }
    bool Started()
    {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_for(lk, std::chrono::seconds(20), [this] { return m_started; }) && m_sent >= 1000;
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long Sent() const { return m_sent; }

private:
    void Mark()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_started = true;
        m_cv.notify_all();
    }
    void Loop()
    {
        const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW); // IP_HDRINCL implied
        ASSERT_GE(fd, 0);
        const size_t repeat = m_datagrams.size() >= 48 ? 1 : 48 / m_datagrams.size();
        while (!m_stop) {
            for (size_t r = 0; r < repeat * m_datagrams.size(); ++r) {
                const Bytes& d = m_datagrams[r % m_datagrams.size()];
                sockaddr_in to{};
                to.sin_family = AF_INET;
                std::memcpy(&to.sin_addr.s_addr, d.data() + 16, 4);
                if (::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) >
                        0 &&
                    ++m_sent == 1000)
                    Mark();
            }
            // Pacing of the traffic source only; nothing waits on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    }

    std::vector<Bytes> m_datagrams;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_started = false;
    std::thread m_thread;
};

// Counts texts instead of keeping them: a flood makes millions.
class CountingEngine : public RecordingEngine {
public:
    CountingEngine()
    {
        Settings().Timeout = 500;
        Settings().Probes = 3;
        Settings().MaxTTL = 10;
    }
    std::atomic<long> texts{0};
    std::string lastText;

protected:
    void OnMessage(const char* text) override
    {
        ++texts;
        lastText = text;
    }
};

// Every hop with its own router's address and every probe answered, the
// destination at hop 4 and nothing after it; a silent hop has no address at all
// (whatever the forger says about it).
void ExpectTrueRoute(const std::vector<kv::TraceResult>& results, int silentHop = 0)
{
    kv::HopTable table;
    for (const kv::TraceResult& r : results) {
        kv::HopRecord* rec = table.FindByHop(r.hop);
        if (!rec)
            rec = table.Append(kv::HopRecord(r.hop, r.address, 3));
        rec->AddProbe(r.probe, r.time);
        EXPECT_TRUE(r.address == 0 || kv::AddressText(r.address) == Topology::HopAddress(r.hop))
            << "hop " << r.hop << " shows " << kv::AddressText(r.address);
    }
    ASSERT_EQ(table.Count(), size_t(Topology::kRouters + 1));
    int hop = 1;
    for (const kv::HopRecord& r : table) {
        if (hop == silentHop) {
            EXPECT_TRUE(r.address.IsZero()) << "the silent hop " << hop << " shows " << kv::AddressText(r.address);
            EXPECT_EQ(r.received, 0) << "hop " << hop;
        } else {
            EXPECT_EQ(kv::AddressText(r.address), Topology::HopAddress(hop)) << "hop " << hop;
            EXPECT_GE(r.received, 1) << "hop " << hop;
        }
        ++hop;
    }
}

const uint32_t kForgedRouter = A("198.18.77.77");

TEST(NetHostile, ForgedReportsAndRepliesLeaveTheTrueRoute)
{
    KV_REQUIRE_ROOT();
    // Hop 2 never answers, so its probes wait out their timeout while the forgery
    // arrives (a trace whose every hop answers at once can end between two bursts),
    // and the forged reports are the only ones its probes ever get.
    Topology topo({/*silentHop*/ 2, /*lossyHop*/ 0});
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(false);
    // The raw socket's identifier is the process's; the forger knows it, and sprays
    // every sequence the trace will use.
    const uint16_t id = uint16_t(kv::ProcessId());
    const uint32_t client = A(Topology::ClientAddress());
    const uint32_t destination = A(Topology::DestinationAddress());
    std::vector<Bytes> forged;
    for (uint16_t seq = 1; seq <= 16; ++seq) {
        // A report about another destination, one about a UDP datagram to ours, and
        // an echo reply from an address that is not the destination.
        forged.push_back(Spoofed(kForgedRouter, client, ForgedReport(id, seq, A("198.18.9.99"), IPPROTO_ICMP)));
        forged.push_back(Spoofed(kForgedRouter, client, ForgedReport(id, seq, destination, IPPROTO_UDP)));
        forged.push_back(Spoofed(kForgedRouter, client, EchoMessage(0, id, seq)));
    }
    Sender forger(topo.Router(1).Name(), forged);
    ASSERT_TRUE(forger.Started());

    CountingEngine engine;
    int result = -1;
    ASSERT_TRUE(RunInNamespace(topo.Client().Name(), [&] {
        engine.PrepareRun(Destination(Topology::DestinationAddress().c_str()), kv::ModeTrace);
        result = engine.RunTrace();
        engine.CloseSocket();
    }));
    forger.Stop();
    ASSERT_EQ(result, 0) << engine.lastText;
    EXPECT_TRUE(engine.TraceEnded());
    ExpectTrueRoute(engine.TraceResults(), 2);
    EXPECT_GT(engine.texts.load(), 0) << "the forged datagrams reached the socket";
}

// Another program pings the same host (its replies reach our raw socket too), and a
// router floods the client with echo requests: the ping passes over both.
TEST(NetHostile, PingOnTheRawSocketCompletesBesideOtherTraffic)
{
    KV_REQUIRE_ROOT();
    Topology topo({0, 0});
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(false);
    const uint32_t client = A(Topology::ClientAddress());
    const uint32_t destination = A(Topology::DestinationAddress());
    const uint16_t other = uint16_t(kv::ProcessId() ^ 0x5555);
    struct Case {
        const char* name;
        std::string from;
        Bytes datagram;
    };
    const Case cases[] = {
        {"another program pinging the destination", topo.Client().Name(),
         Spoofed(client, destination, EchoMessage(8, other, 1))},
        {"a flood of echo requests at the client", topo.Router(1).Name(),
         Spoofed(A("198.18.1.1"), client, EchoMessage(8, other, 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender traffic(c.from, {c.datagram});
        ASSERT_TRUE(traffic.Started());
        CountingEngine engine;
        engine.Settings().Probes = 5;
        int result = -1;
        ASSERT_TRUE(RunInNamespace(topo.Client().Name(), [&] {
            engine.PrepareRun(Destination(Topology::DestinationAddress().c_str()), kv::ModePing);
            result = engine.RunPing();
            engine.CloseSocket();
        }));
        traffic.Stop();
        ASSERT_EQ(result, 0) << engine.lastText;
        ASSERT_EQ(engine.pings.size(), 6u);
        int answered = 0;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(kv::AddressText(engine.pings[size_t(i)].r.address), Topology::DestinationAddress());
            answered += engine.pings[size_t(i)].r.time >= 0;
        }
        EXPECT_GE(answered, 3) << "the destination's replies are taken through the foreign traffic";
        EXPECT_TRUE(engine.PingEnded());
        EXPECT_EQ(engine.texts.load(), 0);
    }
}

// The raw socket opened inside the client's namespace, whichever thread opens it.
class ClientSocket : public kv::IcmpSocket {
public:
    explicit ClientSocket(std::string ns) : m_ns(std::move(ns)) {}
    int Open() override
    {
        int result = EPERM;
        RunInNamespace(m_ns, [&] { result = kv::IcmpSocket::Open(); });
        return result;
    }

private:
    std::string m_ns;
};

class TextCounter : public QObject {
public:
    std::atomic<int> texts{0};
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (int(e->type()) == kv::msg::WM_PROBE_TEXT)
            ++texts;
        return false;
    }
};

// The window traces while a router floods the client with echo requests (each one
// an ignored datagram and a text): at most one text waits per pass of the event
// loop, and the hops appear while the flood goes on.
TEST(NetHostile, WindowKeepsUpWithATraceDuringAFlood)
{
    KV_REQUIRE_ROOT();
    // The silent second hop keeps the trace waiting out its timeouts, so the flood
    // meets a running trace however busy the machine is.
    Topology topo({/*silentHop*/ 2, 0});
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(false);
    const uint32_t client = A(Topology::ClientAddress());
    Sender flood(topo.Router(1).Name(),
                 {Spoofed(A("198.18.1.1"), client, EchoMessage(8, uint16_t(kv::ProcessId() ^ 0x3333), 1))});
    ASSERT_TRUE(flood.Started());

    const std::string app = UniqueName("HoplarkNet");
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / app;
    std::filesystem::create_directories(dir);
    {
        kv::SettingsStore store(app);
        FakeHostLookup lookups;
        kv::TracerSession tracer(&lookups);
        kv::CFrame frame(store, tracer, (dir / "Hoplark.txt").string());
        ASSERT_TRUE(frame.Create());
        const std::string ns = topo.Client().Name();
        frame.View()->Tracer().SetSocketFactory([ns] { return std::make_unique<ClientSocket>(ns); });
        frame.View()->Tracer().Engine().Settings().Timeout = 500;
        frame.show();
        TextCounter counter;
        frame.View()->Tracer().installEventFilter(&counter);
        frame.View()->Trace(Destination(Topology::DestinationAddress().c_str()));
        // One pass of the event loop per call; the ticker keeps each wait short.
        QTimer ticker;
        ticker.start(50);
        long passes = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (frame.StatePaneText() != "DONE" && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        const long sentDuringTrace = flood.Sent();
        EXPECT_EQ(frame.StatePaneText().toStdString(), "DONE");
        EXPECT_LE(counter.texts.load(), passes + 1) << "texts queued up behind each other";
        EXPECT_GT(counter.texts.load(), 0) << "the flood reached the socket (" << sentDuringTrace << " sent)";
        EXPECT_GT(sentDuringTrace, 1000);
        const auto& model = frame.View()->Model();
        ASSERT_EQ(model.rowCount(), Topology::kRouters + 1);
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.index(row, 2).data().toString().toStdString(),
                      row + 1 == topo.SilentHop() ? "0.0.0.0" : Topology::HopAddress(row + 1));
        frame.View()->removeEventFilter(&counter);
        frame.close();
        QFile::remove(QString::fromStdString(store.FileName()));
    }
    flood.Stop();
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kvtest
