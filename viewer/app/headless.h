#pragma once
// Portlume without a window, for servers, scripts and checks:
//   portlume --once [--numeric] [--no-tcp] [--no-udp] [--no-listen]
//     one refresh cycle, then one line per row in the clipboard form;
//   portlume --watch [--interval S] [--cycles K] [--log FILE] [--numeric] [--no-...]
//     the first fill, then timer cycles every S seconds with the change log written
//     to FILE, until K cycles have run or SIGINT/SIGTERM arrives;
//   portlume --help (or -h): the forms above on standard output.

namespace kv {

// True when the command line asks for --once, --watch or --help (-h).
bool IsHeadlessCommandLine(int argc, char** argv);
// Runs it; the process's exit status (0 done, 1 failure, 2 bad command line).
int RunHeadless(int argc, char** argv);

} // namespace kv
