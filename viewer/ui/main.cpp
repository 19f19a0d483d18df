#include "common/platform/settingsstore.h"
#include "viewer/engine/headless.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/ui/viewerframe.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &byte, 1);
}

// SIGTERM (a session ending), SIGINT and SIGHUP (the terminal it was started from
// closing) close the window the normal way, so the settings are saved and the log
// gets its end line. Installed before the window is
// made: a signal that comes while it is being created closes it once it exists.
void CloseOnTerminate(QApplication& app, QPointer<QWidget>& frame)
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&frame] {
        char byte;
        [[maybe_unused]] const ssize_t n = read(g_signalPipe[0], &byte, 1);
        // A dialog or message box may be open, each in a loop of its own: close them
        // all, so that every loop ends and the program can quit once the window has
        // run its close sequence.
        if (frame)
            QApplication::closeAllWindows();
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::IsHeadlessCommandLine(argc, argv)) return kv::RunHeadless(argc, argv);
    QApplication app(argc, argv);
    // The application name is the caption of message boxes and, with the key
    // "Kelvory", where the settings live.
    QApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QApplication::setApplicationName(kv::viewer::ResourceString(kv::viewer::IDS_APP_TITLE));
    QApplication::setWindowIcon(kv::viewer::AppIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("portlume"));
    // Sockets need no start-up step on Linux, so "Winsock initialize failed" cannot occur.

    QPointer<QWidget> window;
    CloseOnTerminate(app, window);
    kv::SettingsStore store(kv::kViewerApplication, "Kelvory");
    // Destroyed only once the event loop has ended, never from inside the loop of a
    // dialog that is still open; destroying the view ends the log with its end line.
    auto frame = std::make_unique<kv::CViewerFrame>(kv::ViewerEnv{}, store);
    if (!frame->Create())
        return 1;
    window = frame.get();
    frame->show();
    const int status = app.exec();
    frame.reset();
    return status;
}
