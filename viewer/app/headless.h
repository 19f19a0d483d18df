#pragma once
// Portlume without a window, for servers, scripts and checks: --once (one reading,
// one line per row), --watch (the first fill, then a reading every interval with its
// change lines and log), --help and --version; every other command line but the
// window's is answered with a usage error. The forms and options are those of
// ViewerOptions(); a form reads this computer's tables, another namespace's
// (--netns) or another host's (--host).

namespace kv {

// True for every command line but one of nothing except Qt's window options.
bool IsHeadlessCommandLine(int argc, char** argv);
// Runs it; the process's exit status (0 done, 1 failure, 2 bad command line).
int RunHeadless(int argc, char** argv);

} // namespace kv
