#include "common/platform/settingsstore.h"
#include "viewer/engine/headless.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/ui/viewerframe.h"

#include <QApplication>

int main(int argc, char** argv)
{
    if (kv::IsHeadlessCommandLine(argc, argv)) return kv::RunHeadless(argc, argv);
    QApplication app(argc, argv);
    // The application name is the caption of message boxes and, with the key
    // "Kelvory", where the settings live.
    QApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QApplication::setApplicationName(kv::viewer::ResourceString(kv::viewer::IDS_APP_TITLE));
    QApplication::setWindowIcon(kv::viewer::AppIcon());
    // Sockets need no start-up step on Linux, so "Winsock initialize failed" cannot occur.

    kv::SettingsStore store(kv::kViewerApplication, "Kelvory");
    auto* frame = new kv::CViewerFrame(kv::ViewerEnv{}, store);
    frame->setAttribute(Qt::WA_DeleteOnClose); // closing destroys the window and ends the log
    if (!frame->Create()) {
        delete frame;
        return 1;
    }
    frame->show();
    return app.exec();
}
