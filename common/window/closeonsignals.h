#pragma once
// SIGTERM (a session ending), SIGINT (Ctrl+C) and SIGHUP (the terminal the program
// was started from closing) close every window the ordinary way, so that the main
// window's close sequence still saves what it keeps. Dialogs and message boxes are
// closed too, so that each of their loops ends and the program can quit.
#include "common/platform/stopsignals.h"

class QApplication;

namespace kv {

// Installs the handlers; called first thing, before the application object and
// any window exist. A signal that arrives before the windows can be closed is kept
// and acted on once the event loop runs.
void CatchTerminateSignals();

// Connects the handlers to the windows (installing them first if that has not been
// done). The handler only writes a byte; the closing happens on the window thread,
// the next time its event loop runs. Calls a signal interrupts start again.
void CloseWindowsOnSignals(QApplication& app);

// StopSignalSeen() (common/platform/stopsignals.h) tells whether one has arrived.

} // namespace kv
