// Connection > Close (Del): a confirmation naming the selected TCP connections
// comes before anything is closed, and Cancel closes nothing; UDP rows are never
// offered, and the command is off without a TCP row selected; confirmed, each is
// closed (here a real socket of the test's own namespace, closed by root directly)
// and logged "x TCP a:p b:q closed by the user".
#include "tests/support/netnsenter.h"
#include "tests/viewer/loopsockets.h"
#include "tests/viewer/ui/framefixture.h"

#include <QItemSelectionModel>
#include <QTest>

using kvtest::Addr;
using kvtest::TcpRowOf;
using namespace kvtest::loop;

namespace {

class CloseConnection : public kvtest::FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        agent.tcp = {
            TcpRowOf("10.0.0.5", 47001, "10.0.0.1", 80, 5),
            TcpRowOf("10.0.0.5", 47002, "10.0.0.2", 47999, 5),
        };
        agent.udp = {{Addr("0.0.0.0"), 47004}};
    }
    void Select(std::initializer_list<int> rows)
    {
        View().clearSelection();
        for (int r : rows)
            View().selectionModel()->select(View().Model().index(r, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        Idle();
    }
    // The row of the record with this log text, -1 when none.
    int RowOf(const std::string& text)
    {
        for (int r = 0; r < View().Model().rowCount(); ++r)
            if (View().Model().Record(r)->GetLogText() == text)
                return r;
        return -1;
    }
    std::vector<QString> asked;
    std::string A = "TCP 10.0.0.5:47001 10.0.0.1:80 ESTABLISHED";
    std::string B = "TCP 10.0.0.5:47002 10.0.0.2:47999 ESTABLISHED";
    std::string U = "UDP 0.0.0.0:47004";
};

TEST_F(CloseConnection, TheConfirmationNamesWhatWouldCloseAndCancelClosesNothing)
{
    store->WriteInt("Option", "Log", 1);
    Start();
    View().SetConfirmHook([this](const QString& text) {
        asked.push_back(text);
        return false;
    });
    EXPECT_FALSE(Enabled(kv::viewer::ID_CLOSE_CONNECTION)); // nothing selected
    Select({RowOf(U)});
    EXPECT_FALSE(Enabled(kv::viewer::ID_CLOSE_CONNECTION)); // a UDP socket is not closed

    Select({RowOf(A)});
    ASSERT_TRUE(Enabled(kv::viewer::ID_CLOSE_CONNECTION));
    QTest::keyClick(&View(), Qt::Key_Delete);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toStdString(), "Close this connection?\n\n" + A);

    // Select all: both TCP rows, in the order shown, and not the UDP one.
    QTest::keyClick(&View(), Qt::Key_A, Qt::ControlModifier);
    Idle();
    Action(kv::viewer::ID_CLOSE_CONNECTION)->trigger();
    ASSERT_EQ(asked.size(), 2u);
    const std::string first = RowOf(A) < RowOf(B) ? A : B, second = first == A ? B : A;
    EXPECT_EQ(asked[1].toStdString(), "Close these 2 connections?\n\n" + first + "\n" + second);
    for (const std::string& line : kvtest::LogMessages(LogPath()))
        EXPECT_EQ(line.rfind("x ", 0), std::string::npos) << line;
    EXPECT_TRUE(messages.empty());
}

TEST_F(CloseConnection, ConfirmedTheConnectionIsClosedAndLogged)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("kvcw");
    kvtest::EnterNamespace inside(ns.Name()); // the window's closes happen in the namespace
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    const int listener = Listener(s, "127.0.0.1", 5330);
    auto [client, accepted, port] = Connect(s, listener, 5330);
    agent.tcp.push_back(TcpRowOf("127.0.0.1", 5330, "127.0.0.1", port, 5));
    store->WriteInt("Option", "Log", 1);
    Start();
    View().SetConfirmHook([this](const QString& text) {
        asked.push_back(text);
        return true;
    });
    const std::string row = "TCP 127.0.0.1:5330 127.0.0.1:" + std::to_string(port);
    Select({RowOf(row + " ESTABLISHED")});
    QTest::keyClick(&View(), Qt::Key_Delete);
    ASSERT_EQ(asked.size(), 1u);
    char c;
    EXPECT_EQ(::recv(accepted, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_EQ(::recv(client, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(kvtest::LogHas(LogPath(), "x " + row + " closed by the user")) << kvtest::ReadFile(LogPath());
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}

} // namespace
