#include "common/platform/settingsstore.h"
#include "common/window/closeonsignals.h"
#include "viewer/engine/headless.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/ui/viewerframe.h"

#include <QApplication>

#include <memory>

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

    kv::CloseWindowsOnSignals(app);
    kv::SettingsStore store(kv::kViewerApplication, "Kelvory");
    // Destroyed only once the event loop has ended, never from inside the loop of a
    // dialog that is still open; destroying the view ends the log with its end line.
    auto frame = std::make_unique<kv::CViewerFrame>(kv::ViewerEnv{}, store);
    if (!frame->Create())
        return 1;
    frame->show();
    const int status = app.exec();
    frame.reset();
    return status;
}
