// The tracer window under a flood of datagrams it must ignore, and with settings it
// cannot write: it keeps up, says so, and keeps working.
#include "tests/tracer/ui/framefixture.h"

#include "common/platform/privatemessage.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <condition_variable>
#include <filesystem>

namespace kvtest {
namespace {

// A socket that hands the run a stream of someone else's echo replies, then the
// destination's answer, then nothing until the gate opens.
class FloodSocket : public GateSocket {
public:
    FloodSocket(std::shared_ptr<Gate> gate, int floodReads, std::function<void()> flooded)
        : GateSocket(std::move(gate)), m_left(floodReads), m_flooded(std::move(flooded))
    {
    }
    ssize_t SendTo(const uint8_t* data, size_t length, const sockaddr_in& to, int& error) override
    {
        m_sendTime = kv::Load32(data + 8);
        m_destination = to.sin_addr.s_addr;
        return GateSocket::SendTo(data, length, to, error);
    }
    bool WaitReadable(uint32_t ms) override { return m_left >= 0 || GateSocket::WaitReadable(ms); }
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override
    {
        // ICMP echo reply: another identifier while the flood lasts, then ours.
        uint8_t d[20 + 16] = {0x45};
        d[9] = 1;
        std::memcpy(d + 12, &m_destination, 4);
        kv::Store16(d + 20 + 4, m_left > 0 ? uint16_t(0x7777 - m_left % 100) : Identifier());
        kv::Store32(d + 20 + 8, m_sendTime);
        if (m_left-- == 0 && m_flooded)
            m_flooded();
        if (capacity < sizeof d) {
            error = ENOBUFS;
            return -1;
        }
        std::memcpy(buffer, d, sizeof d);
        error = 0;
        return ssize_t(sizeof d);
    }

private:
    int m_left;
    std::function<void()> m_flooded;
    uint32_t m_sendTime = 0;
    uint32_t m_destination = 0;
};

// Counts the text messages that reach the list.
class TextCounter : public QObject {
public:
    int texts = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (int(e->type()) == kv::msg::WM_PROBE_TEXT)
            ++texts;
        return false;
    }
};

// 20000 ignored datagrams (each one an "Ignore id" text) while the window thread is busy elsewhere: they leave one
// text waiting, not 20000 events, and the result behind them shows at the next pass.
TEST_F(FrameTest, AFloodOfIgnoredDatagramsLeavesOneTextWaiting)
{
    MakeFrame();
    std::mutex m;
    std::condition_variable cv;
    bool flooded = false;
    frame->View()->SetSocketFactory([this, &m, &cv, &flooded]() -> std::unique_ptr<kv::IcmpTransport> {
        return std::make_unique<FloodSocket>(gate, 20000, [&] {
            std::lock_guard<std::mutex> g(m);
            flooded = true;
            cv.notify_all();
        });
    });
    frame->View()->Engine().Settings().Probes = 1;
    frame->View()->Engine().Settings().MaxTTL = 2;
    TextCounter counter;
    frame->View()->installEventFilter(&counter);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Addr("198.18.9.9");
    frame->View()->Trace(to);
    {
        // The window thread takes no events while the worker reads the flood.
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return flooded; }));
    }
    ASSERT_TRUE(WaitFor([this] { return Pane1() == "DONE"; }));
    EXPECT_LE(counter.texts, 1);
    EXPECT_EQ(Pane0().toStdString().rfind("Ignore id ", 0), 0u) << Pane0().toStdString();
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(Cell(0, 2), "198.18.9.9");
    frame->View()->removeEventFilter(&counter);
}

// The trace's texts still arrive in the window, the latest one last.
TEST_F(FrameTest, TheLatestWorkerTextIsShown)
{
    MakeFrame();
    for (int i = 0; i < 1000; ++i)
        frame->View()->OnMessage(("Ignore id " + std::to_string(i) + " != 4660").c_str());
    Pump();
    EXPECT_EQ(Pane0().toStdString(), "Ignore id 999 != 4660");
    frame->View()->OnMessage("Stopped");
    Pump();
    EXPECT_EQ(Pane0().toStdString(), "Stopped");
}

TEST_F(FrameTest, SettingsThatCannotBeWrittenAreSaidAndTheWindowWorks)
{
    store = std::make_unique<kv::SettingsStore>(m_app);
    const std::string file = store->FileName();
    std::filesystem::create_directories(file);
    MakeFrame();
    EXPECT_EQ(Pane0().toStdString(), "Cannot write the settings file " + file + ": Is a directory");
    TraceResult(1, "198.18.1.1", 0, 3);
    Pump();
    EXPECT_EQ(Rows(), 1);
    int boxes = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            ++boxes;
            w->close();
        }
    });
    closer.start(0);
    EXPECT_TRUE(frame->close());
    EXPECT_EQ(boxes, 0) << "said once, at start";
    std::filesystem::remove_all(file);
}

} // namespace
} // namespace kvtest
