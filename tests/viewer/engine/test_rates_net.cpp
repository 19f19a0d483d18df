// The rates of a real connection inside a namespace of the test's own: a sender
// paced by the kernel at 2 MB/s (SO_MAX_PACING_RATE) towards a receiver that reads
// all it gets. `--once --details` and `--watch --json --details` give the
// sender's row a send rate, and the receiver's row a receive rate, within 10 % of
// the pace, and the program holding both ends a total of the pace each way.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

constexpr uint16_t kPort = 5400;
constexpr double kPace = 2000000; // bytes per second

// Sends as fast as the pace lets it and reads all that arrives, on two threads,
// until the object goes.
class PacedTransfer {
public:
    PacedTransfer(Sockets& s)
    {
        const int listener = Listener(s, "127.0.0.1", kPort);
        std::tie(m_sender, m_receiver, m_senderPort) = Connect(s, listener, kPort);
        const uint32_t pace = uint32_t(kPace);
        EXPECT_EQ(::setsockopt(m_sender, SOL_SOCKET, SO_MAX_PACING_RATE, &pace, sizeof pace), 0);
        const timeval limit{0, 200000}; // each call returns soon enough to see the stop
        ::setsockopt(m_sender, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(m_receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_send = std::thread([this] {
            const std::vector<char> block(16384, 'x');
            while (!m_stop)
                ::send(m_sender, block.data(), block.size(), MSG_NOSIGNAL);
        });
        m_receive = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!m_stop) {
                const ssize_t n = ::recv(m_receiver, buffer.data(), buffer.size(), 0);
                if (n > 0)
                    m_received += uint64_t(n);
            }
        });
    }
    ~PacedTransfer()
    {
        m_stop = true;
        m_send.join();
        m_receive.join();
    }
    uint16_t SenderPort() const { return m_senderPort; }
    uint64_t Received() const { return m_received; }

private:
    int m_sender = -1, m_receiver = -1;
    uint16_t m_senderPort = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_received{0};
    std::thread m_send, m_receive;
};

struct Rates {
    double send = -1, receive = -1; // -1: no such row or no rate
};

// The two rows' rates from one JSON row: the sender's row (its local port the
// client's) and the receiver's (local port kPort).
void TakeRow(const QJsonObject& row, uint16_t senderPort, Rates& sender, Rates& receiver)
{
    const int port = row.value("local").toObject().value("port").toInt();
    const QJsonObject info = row.value("tcpInfo").toObject();
    if (row.value("state").toString() != "ESTABLISHED" || info.value("sendBytesPerSecond").isNull())
        return;
    Rates* r = port == senderPort ? &sender : port == kPort ? &receiver : nullptr;
    if (r) {
        r->send = info.value("sendBytesPerSecond").toDouble();
        r->receive = info.value("receiveBytesPerSecond").toDouble();
    }
}

} // namespace

TEST(RatesInNamespace, APacedSenderAndItsReceiverShowThePace)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvrates");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    PacedTransfer transfer(s);
    // The transfer runs at its pace before it is measured.
    ASSERT_TRUE(WaitUntil([&] { return transfer.Received() >= uint64_t(kPace / 2); }, 20000));

    // --once over its half second.
    {
        const std::string json =
            ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --details --json --no-udp");
        Rates sender, receiver;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
        for (const QJsonValue& v : doc.object().value("rows").toArray())
            TakeRow(v.toObject(), transfer.SenderPort(), sender, receiver);
        EXPECT_NEAR(sender.send, kPace, kPace / 10) << json;
        EXPECT_NEAR(receiver.receive, kPace, kPace / 10) << json;
        EXPECT_LT(sender.receive, kPace / 100) << "nothing comes back but acknowledgements";
        // Both ends are this test's: its program's total sends and receives the pace.
        std::string self;
        std::getline(std::ifstream("/proc/self/comm"), self);
        QJsonObject total;
        for (const QJsonValue& v : doc.object().value("totals").toArray())
            if (v.toObject().value("name").toString().toStdString() == self)
                total = v.toObject();
        EXPECT_NEAR(total.value("sendBytesPerSecond").toDouble(), kPace, kPace / 10) << json;
        EXPECT_NEAR(total.value("receiveBytesPerSecond").toDouble(), kPace, kPace / 10) << json;

        // The text listing gives the same figures after the row.
        const std::string text = ns.RunOk(BuiltProgram("portlume") + " --once --numeric --details --no-udp");
        EXPECT_NE(text.find(":" + std::to_string(transfer.SenderPort()) + " 127.0.0.1:5400 ESTABLISHED rtt="),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" send/s="), std::string::npos) << text;
    }

    // A watch: each reading's "rates" lines, the last of which count.
    {
        const std::string lines =
            ns.RunOk(BuiltProgram("portlume") + " --watch --interval 1 --cycles 3 --numeric --details --json --no-udp");
        Rates sender, receiver;
        std::istringstream in(lines);
        int ratesLines = 0;
        for (std::string line; std::getline(in, line);) {
            const QJsonObject row = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (row.value("change").toString() != "rates")
                continue;
            ++ratesLines;
            TakeRow(row, transfer.SenderPort(), sender, receiver);
        }
        EXPECT_GE(ratesLines, 6) << "both rows at each of the 3 readings after the first fill\n" << lines;
        EXPECT_NEAR(sender.send, kPace, kPace / 10) << lines;
        EXPECT_NEAR(receiver.receive, kPace, kPace / 10) << lines;
    }
}
