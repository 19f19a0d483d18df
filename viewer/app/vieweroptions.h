#pragma once
// Portlume's command line: its one option table (the window, --once, --watch), from
// which the parser, --help, the manual page and the shell completion are made. No
// widgets and no Qt: the program decides with it whether to load the window.
#include "common/platform/optiontable.h"

#include <string>

namespace kv {

// kViewerHistory: the listing of a history file, `--history FILE` without --once or
// --watch (no option chooses it: with --watch the same option writes the file).
enum ViewerMode : cli::Modes {
    kViewerWindow = 1,
    kViewerOnce = 2,
    kViewerWatch = 4,
    kViewerClose = 8,
    kViewerHistory = 16
};

const cli::Program& ViewerOptions();

// The whole --help text: the forms of the command line, then the option list.
std::string ViewerHelp();

// True when the command line is one for the window: nothing but Qt's own window
// options. Anything else (an option of the modes without a window, a mistyped one,
// a free argument, --help) is for the headless part, which answers or complains.
bool IsViewerWindowCommandLine(int argc, char** argv);

} // namespace kv
