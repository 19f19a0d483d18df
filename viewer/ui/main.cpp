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
        if (frame)
            frame->close();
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
    auto* frame = new kv::CViewerFrame(kv::ViewerEnv{}, store);
    frame->setAttribute(Qt::WA_DeleteOnClose); // closing destroys the window and ends the log
    if (!frame->Create()) {
        delete frame;
        return 1;
    }
    window = frame;
    frame->show();
    return app.exec();
}
