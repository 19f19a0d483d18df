// The tracer window under a flood of datagrams it must ignore, and with settings it
// cannot write: it keeps up, says so, and keeps working.
#include "tests/tracer/ui/framefixture.h"

#include "common/platform/privatemessage.h"
#include "tracer/ui/history.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>

namespace kvtest {
namespace {

// A gate socket that answers each probe with a stream of someone else's echo replies
// from the destination, then the destination's own answer, then nothing until the
// gate opens; flooded runs when the last of them has been read. Its clock is the
// engine's too, so reading the flood takes no time of the probe's: however slowly a
// loaded machine reads it, the probe's own answer behind it is reached.
std::unique_ptr<kv::IcmpTransport> FloodSocket(SimClock& clock, std::shared_ptr<WaitGate> gate, int floodReads,
                                               std::function<void()> flooded)
{
    auto s = std::make_unique<ScriptedSocket>(clock, [floodReads](ScriptedSocket& s, const Sent& p) {
        for (int left = floodReads; left > 0; --left)
            s.At(0, EchoReply(p.destination, uint16_t(0x7777 - left % 100), p.sendTime));
        s.At(0, EchoReply(p.destination, p.identifier, p.sendTime));
    });
    s->idleGate = std::move(gate);
    s->onQueueEmptied = std::move(flooded);
    return s;
}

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
    auto clock = std::make_shared<SimClock>();
    frame->View()->Tracer().Engine().SetMicroClock([clock] { return clock->NowUs(); });
    frame->View()->Tracer().SetSocketFactory([this, clock, &m, &cv, &flooded]() -> std::unique_ptr<kv::IcmpTransport> {
        return FloodSocket(*clock, gate, 20000, [&] {
            std::lock_guard<std::mutex> g(m);
            flooded = true;
            cv.notify_all();
        });
    });
    frame->View()->Tracer().Engine().Settings().Probes = 1;
    frame->View()->Tracer().Engine().Settings().MaxTTL = 2;
    TextCounter counter;
    frame->View()->Tracer().installEventFilter(&counter);
    frame->View()->Trace(kv::HostAddress(Addr("198.18.9.9")));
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
        frame->View()->Tracer().OnMessage(("Ignore id " + std::to_string(i) + " != 4660").c_str());
    Pump();
    EXPECT_EQ(Pane0().toStdString(), "Ignore id 999 != 4660");
    frame->View()->Tracer().OnMessage("Stopped");
    Pump();
    EXPECT_EQ(Pane0().toStdString(), "Stopped");
    // Other programs' ICMP read after it does not hide the run's last word.
    frame->View()->Tracer().OnMessage("Ignore id 1000 != 4660");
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

// A history that cannot be saved at the close is said in a box with its reason; a
// history file that is refused at the start (one beyond the bound here; a FIFO is
// refused the same way) is said there, and the close leaves it as it is without
// asking again.
TEST_F(FrameTest, HistoryProblemsAreSaidOnce)
{
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> make;
        std::string atStart, atClose;
        int boxes;
    };
    const std::string inFile = (m_dir / "plain" / "Hoplark.txt").string();
    const std::string big = (m_dir / "Hoplark.txt").string();
    const Case cases[] = {
        {"a folder that cannot be written", inFile, [&] { std::ofstream((m_dir / "plain").string()) << "x"; }, "Ready",
         "Cannot write the history file " + inFile + ": Not a directory", 1},
        {"a file beyond the bound", big,
         [&] { std::ofstream(big) << std::string(kv::kMaxHistoryBytes, 'x') << "\r\n"; },
         "Cannot read the history file " + big + ": larger than 1 MiB", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_historyPath = c.path;
        c.make();
        MakeFrame();
        EXPECT_EQ(Pane0().toStdString(), c.atStart);
        std::string said;
        int boxes = 0;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                ++boxes;
                said = box->text().toStdString();
                box->close();
            }
        });
        closer.start(0);
        EXPECT_TRUE(frame->close());
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(said, c.atClose);
        frame.reset();
    }
    EXPECT_EQ(std::filesystem::file_size(big), kv::kMaxHistoryBytes + 2) << "left as it is";
}

} // namespace
} // namespace kvtest
