#pragma once
// Portlume without a window, for servers, scripts and checks: --once, --watch, --help
// and --version, and every command line that is not the window's, which it answers
// with a usage error. The forms and options are those of ViewerOptions().

namespace kv {

// True for every command line but one of nothing except Qt's window options.
bool IsHeadlessCommandLine(int argc, char** argv);
// Runs it; the process's exit status (0 done, 1 failure, 2 bad command line).
int RunHeadless(int argc, char** argv);

} // namespace kv
