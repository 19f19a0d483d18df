#include "tracer/app/app.h"

#include "common/hostlookup.h"
#include "common/platform/exepath.h"
#include "common/platform/settingsstore.h"
#include "common/window/closeonsignals.h"
#include "tracer/engine/tracersession.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/aboutdlg.h"
#include "tracer/app/commandline.h"
#include "tracer/ui/frame.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <memory>

namespace kv {

using namespace kv::tracer;

bool CTracerApp::RunCommand(int id)
{
    if (id != ID_APP_ABOUT)
        return false;
    CAboutDlg dlg(m_window);
    dlg.exec();
    return true;
}

bool CTracerApp::UpdateCommand(int id, CommandUi&) { return id == ID_APP_ABOUT; }

void ProcessCommandLine(CFrame& frame, const std::string& text)
{
    const StartRequest r = ParseCommandLine(text);
    frame.SetOnlyFamily(r.family);
    if (!r.hasDestination)
        return;
    frame.SetDestination(r.destination);
    frame.PostCommand(r.ping ? ID_PING : r.watch ? ID_WATCH : ID_TRACE);
}

int RunTracerApp(int argc, char** argv, const AppHooks& hooks)
{
    // Before anything else: a session that ends while the program is still starting
    // closes it through the close sequence too.
    CatchTerminateSignals();
    QApplication app(argc, argv); // takes Qt's own options out of argv
    CloseWindowsOnSignals(app);
    const QString name = QString::fromUtf8(String(AFX_IDS_APP_TITLE).data());
    QApplication::setApplicationName(name);
    QApplication::setOrganizationName("Kelvory");
    QGuiApplication::setDesktopFileName("hoplark"); // the desktop entry that names the window
    InitResources();
    QApplication::setWindowIcon(QIcon(kIcon128));

    SettingsStore store("Hoplark", "Kelvory");
    AsyncHostLookup lookup;
    TracerSession tracer(&lookup);
    CTracerApp commands;
    auto frame = std::make_unique<CFrame>(store, tracer, ProgramFilePath("Hoplark", "Hoplark.txt"), &commands);
    commands.SetMainWindow(frame.get());
    if (hooks.windowConstructed)
        hooks.windowConstructed(*frame);
    if (!frame->Create()) {
        frame.reset();
        QMessageBox::critical(nullptr, name, "The main window could not be created.", QMessageBox::Ok);
        return 1;
    }
    frame->show();
    ProcessCommandLine(*frame, JoinArguments(argc, argv));
    // A stop signal taken by a loop that ran before the window was shown (a message
    // box while it was being created) closes it as soon as the event loop runs.
    if (StopSignalSeen())
        QTimer::singleShot(0, frame.get(), &QWidget::close);
    if (hooks.windowShown)
        hooks.windowShown(*frame);
    const int status = app.exec();
    frame.reset(); // the window goes, then the session ends the worker before the lookups and the store go
    return status;
}

} // namespace kv
