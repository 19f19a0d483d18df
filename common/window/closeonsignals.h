#pragma once
// SIGTERM (a session ending), SIGINT (Ctrl+C) and SIGHUP (the terminal the program
// was started from closing) close every window the ordinary way, so that the main
// window's close sequence still saves what it keeps. Dialogs and message boxes are
// closed too, so that each of their loops ends and the program can quit.
class QApplication;

namespace kv {

// Installs the handlers. The handler only writes a byte; the closing happens on the
// window thread, the next time its event loop runs.
void CloseWindowsOnSignals(QApplication& app);

} // namespace kv
