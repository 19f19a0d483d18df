#include "viewer/app/viewerapp.h"

#include "common/platform/freedmemory.h"
#include "common/platform/settingsstore.h"
#include "common/window/closeonsignals.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/ui/viewerframe.h"

#include <QApplication>
#include <QTimer>

#include <memory>

namespace kv {

int RunViewerApp(int argc, char** argv, const AppHooks& hooks)
{
    ReturnFreedMemory(); // the window runs for hours over large tables
    CatchTerminateSignals();
    QApplication app(argc, argv);
    // The application name is the caption of message boxes and, with the key
    // "Kelvory", where the settings live.
    QApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QApplication::setApplicationName(viewer::ResourceString(viewer::IDS_APP_TITLE));
    QApplication::setWindowIcon(viewer::AppIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("portlume"));
    // Sockets need no start-up step on Linux, so "Winsock initialize failed" cannot occur.

    CloseWindowsOnSignals(app);
    SettingsStore store(kViewerApplication, "Kelvory");
    // The session outlives its window. The window is destroyed only once the event
    // loop has ended, never from inside the loop of a dialog that is still open;
    // destroying the view ends the log with its end line.
    ConnSession session(ViewerEnv{});
    auto frame = std::make_unique<CViewerFrame>(session, store);
    if (hooks.windowConstructed)
        hooks.windowConstructed(*frame);
    if (!frame->Create())
        return 1;
    frame->show();
    // A stop signal taken by a loop that ran before the window was shown closes it
    // as soon as the event loop runs.
    if (StopSignalSeen())
        QTimer::singleShot(0, frame.get(), &QWidget::close);
    if (hooks.windowShown)
        hooks.windowShown(*frame);
    const int status = app.exec();
    frame.reset();
    return status;
}

} // namespace kv
