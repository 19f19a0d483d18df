#pragma once
// Portlume without a window, for servers, scripts and checks: --once (one reading,
// one line per row), --watch (the first fill, then a reading every interval with its
// change lines and log), --help and --version. --help lists the options of each form;
// a form reads this computer's tables, another namespace's (--netns) or another
// host's (--host).

namespace kv {

// True when the command line asks for a form without a window or gives one of
// their options (which then needs --once or --watch).
bool IsHeadlessCommandLine(int argc, char** argv);
// Runs it; the process's exit status (0 done, 1 failure, 2 bad command line).
int RunHeadless(int argc, char** argv);

} // namespace kv
