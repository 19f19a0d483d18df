// What the Portlume window says when its log or its settings cannot be written: the
// message with the system's reason, once, and a window that keeps working.
#include "tests/viewer/ui/framefixture.h"

#include "viewer/resources/viewerids.h"

#include <QApplication>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace kv::viewer;
using kvtest::TcpRowOf;

namespace {

class Problems : public kvtest::FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        agent.tcp = {TcpRowOf("10.0.0.5", 47001, "10.0.0.1", 80, 5)};
    }
    // A timer cycle still finds a new connection.
    void ExpectTableStillWorks()
    {
        Options().Continue = true;
        agent.tcp.push_back(TcpRowOf("10.0.0.5", 47002, "10.0.0.2", 80, 5));
        ASSERT_TRUE(frame->Router().Execute(ID_UPDATE));
        Idle();
        EXPECT_EQ(Rows().size(), 2u);
    }
};

TEST_F(Problems, ALogThatCannotBeOpenedIsSaidWithItsReason)
{
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    ::mkfifo(Path("fifo").c_str(), 0600); // no reader: a write would wait for ever
    const Case cases[] = {
        {"a FIFO", Path("fifo"), "not a regular file"},
        {"a directory", dir.path().toStdString(), "Is a directory"},
        {"a folder that does not exist", Path("missing/log.txt"), "No such file or directory"},
        {"a device", "/dev/full", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->WriteInt("Option", "Log", 1);
        store->WriteString("Option", "LogFile", c.path);
        agent.tcp.resize(1);
        Start();
        const std::string want = "Cannot open the log file " + c.path + ": " + c.reason;
        EXPECT_EQ(frame->MessagePaneText().toStdString(), want);
        EXPECT_FALSE(Checked(ID_LOGGING));
        ExpectTableStillWorks();
        // Each try says so again: Logging off (nothing to close), then on.
        frame->statusBar()->clearMessage();
        ASSERT_TRUE(frame->Router().Execute(ID_LOGGING));
        EXPECT_EQ(frame->MessagePaneText().toStdString(), "Ready");
        ASSERT_TRUE(frame->Router().Execute(ID_LOGGING));
        EXPECT_EQ(frame->MessagePaneText().toStdString(), want);
        EXPECT_TRUE(messages.empty()) << "no message box";
        frame.reset();
    }
}

TEST_F(Problems, ALogWriteThatFailsIsSaidOnceAndTheTableGoesOn)
{
    store->WriteInt("Option", "Log", 1);
    Start();
    ASSERT_TRUE(Checked(ID_LOGGING));
    // The disk fills: the file under the log is swapped for /dev/full.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const std::string canonical = std::filesystem::canonical(LogPath()).string();
    int fd = -1;
    for (int candidate = 3; candidate < 1024 && fd < 0; ++candidate) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", candidate);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == canonical)
            fd = candidate;
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(full, fd), fd);
    ::close(full);
    ExpectTableStillWorks();
    EXPECT_EQ(frame->MessagePaneText().toStdString(),
              "Writing the log file " + LogPath() + " failed: No space left on device");
    Idle();
    EXPECT_FALSE(Checked(ID_LOGGING));
    // Closed: later changes write nothing and say nothing more.
    frame->statusBar()->clearMessage();
    agent.tcp.push_back(TcpRowOf("10.0.0.5", 47003, "10.0.0.3", 80, 5));
    ASSERT_TRUE(frame->Router().Execute(ID_UPDATE));
    EXPECT_EQ(frame->MessagePaneText().toStdString(), "Ready");
}

// A directory where the settings file belongs: said at start, the window works, and
// the close does not ask again in a box (it says so on standard error).
TEST_F(Problems, SettingsThatCannotBeWrittenAreSaidAtStart)
{
    const std::string file = store->FileName();
    store->Sync();
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    Start();
    EXPECT_EQ(frame->MessagePaneText().toStdString(), "Cannot write the settings file " + file + ": Is a directory");
    ExpectTableStillWorks();
    int boxes = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            ++boxes;
            w->close();
        }
    });
    closer.start(0);
    frame->close();
    EXPECT_EQ(boxes, 0);
    std::filesystem::remove_all(file);
}

// Found only at the close (the file became a folder while the window ran): a box
// says so, with the reason, and the window still closes.
TEST_F(Problems, SettingsThatFailAtTheCloseAreSaidInABox)
{
    Start();
    EXPECT_EQ(frame->MessagePaneText().toStdString(), "Ready");
    const std::string file = store->FileName();
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    QString boxText;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->accept();
        }
    });
    closer.start(0);
    EXPECT_TRUE(frame->close());
    EXPECT_EQ(boxText.toStdString(), "Cannot write the settings file " + file + ": Is a directory");
    std::filesystem::remove_all(file);
}

} // namespace
