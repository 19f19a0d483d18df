#pragma once
// Starting another program that then runs on its own: no shell, and nothing of this
// process but its standard input, output and error.
#include <functional>
#include <string>
#include <vector>

namespace kv {

// Called on a background thread once the started program has ended and been reaped,
// with its process id and its wait status.
using ProgramEndHandler = std::function<void(int pid, int status)>;

// Starts program with arguments as its argv[1..], in the current directory, with
// descriptors 0 to 2 alone inherited. A name without a slash is looked up in PATH.
// The program is reaped in the background, so no zombie stays behind; onEnd, when
// given, is told when that happened. Returns 0 when the program started, otherwise
// the errno value of the failure (ENOENT for an empty name).
int StartProgram(const std::string& program, const std::vector<std::string>& arguments, ProgramEndHandler onEnd = {});

// As StartProgram, with the program running in the network namespace that the file
// netNamespace names (/run/netns/NAME, /proc/PID/ns/net; empty: this process's):
// the child joins it with setns before it executes the program, through the
// namespace's user namespace where the user owns that one (a rootless container).
// When it may not join, nothing runs: the errno value is returned and *refused set
// (false for every other failure).
int StartProgramIn(const std::string& netNamespace, const std::string& program,
                   const std::vector<std::string>& arguments, bool* refused = nullptr, ProgramEndHandler onEnd = {});

// The file a program name stands for: the name itself when it holds a slash, else
// the first executable regular file of that name in PATH; empty when there is none.
std::string ProgramFile(const std::string& program);

} // namespace kv
