#pragma once
// Hoplark as a program: the settings store, the tracer session, the main window,
// the command line and the about box. (Sockets need no start-up on Linux.)
#include "common/window/apphooks.h"
#include "common/window/commandtable.h"

#include <string>

class QWidget;

namespace kv {

class CFrame;

// The About command belongs to the application object.
class CTracerApp : public CommandTarget {
public:
    void SetMainWindow(QWidget* window) { m_window = window; }
    bool RunCommand(int id) override;
    bool UpdateCommand(int id, CommandUi& ui) override;

private:
    QWidget* m_window = nullptr;
};

// Puts the command line's destination into the box and posts Trace, Ping or Watch; each
// pass the frame's enabling test when the event loop reaches them.
void ProcessCommandLine(CFrame& frame, const std::string& text);

// The whole program; returns its exit status.
int RunTracerApp(int argc, char** argv, const AppHooks& hooks = {});

} // namespace kv
