#pragma once
// Hoplark's command line: its one option table (the window and --report), from which
// the parsers of both, --help, the manual page and the shell completion are made. No
// widgets: the program answers a usage error before any window exists.
#include "common/platform/optiontable.h"

#include <string>

namespace kv {

enum TracerMode : cli::Modes { kTracerWindow = 1, kTracerReport = 2 };

inline constexpr int kMaxReportRounds = 100000;

const cli::Program& TracerOptions();

// The whole --help text: the forms of the command line, then the option list.
std::string TracerHelp();

// Empty when the command line is one the window may start with (its -t, -p, -w, -4,
// -6 and one destination, and Qt's own window options), else the usage error. Lines
// with --report, --help or --version are not the window's and give no complaint here.
std::string WindowCommandLineProblem(int argc, char** argv);

} // namespace kv
