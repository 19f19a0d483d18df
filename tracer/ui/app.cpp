#include "tracer/ui/app.h"

#include "common/hostlookup.h"
#include "common/platform/exepath.h"
#include "common/platform/settingsstore.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/aboutdlg.h"
#include "tracer/ui/commandline.h"
#include "tracer/ui/frame.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace kv {

using namespace kv::tracer;

bool StartSockets() { return true; }

namespace {

// SIGTERM, SIGINT and SIGHUP close the main window the ordinary way, so that a
// session ending or a Ctrl+C in a terminal still saves history, settings and
// placement. The handler only writes a byte; the window thread does the rest.
int g_signalPipe[2] = {-1, -1};

void OnTerminateSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

std::unique_ptr<QSocketNotifier> CloseOnSignals(QWidget* window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, window, [window] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        window->close();
    });
    struct sigaction sa = {};
    sa.sa_handler = OnTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    return notifier;
}

} // namespace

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
    if (!r.hasDestination)
        return;
    frame.SetDestination(r.destination);
    frame.PostCommand(r.ping ? ID_PING : ID_TRACE);
}

int RunTracerApp(int argc, char** argv)
{
    QApplication app(argc, argv); // takes Qt's own options out of argv
    const QString name = QString::fromUtf8(String(AFX_IDS_APP_TITLE).data());
    QApplication::setApplicationName(name);
    QApplication::setOrganizationName("Kelvory");
    InitResources();
    QApplication::setWindowIcon(QIcon(kIcon128));

    if (!StartSockets()) {
        QMessageBox::critical(nullptr, name, kSocketStartFailed, QMessageBox::Ok);
        return 1;
    }

    SettingsStore store("Hoplark", "Kelvory");
    AsyncHostLookup lookup;
    CTracerApp commands;
    auto frame = std::make_unique<CFrame>(store, lookup, ProgramFilePath("Hoplark", "Hoplark.txt"), &commands);
    commands.SetMainWindow(frame.get());
    if (!frame->Create()) {
        frame.reset();
        QMessageBox::critical(nullptr, name, "The main window could not be created.", QMessageBox::Ok);
        return 1;
    }
    frame->show();
    const auto signalWatch = CloseOnSignals(frame.get());
    ProcessCommandLine(*frame, JoinArguments(argc, argv));
    const int status = app.exec();
    frame.reset(); // the list ends the worker before the lookups and the store go
    return status;
}

} // namespace kv
