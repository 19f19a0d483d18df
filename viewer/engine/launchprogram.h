#pragma once
// Starting the trace and ping programs on a row's remote address.
#include "common/platform/processstart.h"
#include "viewer/engine/connitem.h"

#include <string>
#include <vector>

namespace kv {

// The remote address of a row as the trace and ping programs are given it (the
// number, never a name): dotted for IPv4 and for a v4-mapped IPv6 peer, else the
// compressed IPv6 text; empty when the row has none.
std::string ToolAddress(const CConnItem& item);

// The words of a parameter text: split at blanks, empty words dropped. Nothing else
// is interpreted (no quotes, no variables, no globbing).
std::vector<std::string> SplitParameters(const std::string& parameters);

// "parameter, a blank if the parameter is not empty, the address".
std::string ToolCommandLine(const std::string& parameter, const std::string& dottedAddress);

// Running as root, why the program may not be started: the file it stands for (or
// the link naming it) is not root's own, so the settings that name it cannot make
// root run another user's program ("not owned by root, refused when running as
// root"); empty otherwise. The two calls below refuse such a program (EPERM).
std::string ToolProgramProblem(const std::string& program);

// Starts program with the words of parameters as its arguments, in the current
// directory, without a shell: the parameters reach the program as plain text. The
// child runs on its own (StartProgram: standard descriptors alone, reaped in the
// background; onEnd is told when it was). Returns 0 when it started, otherwise the
// errno value of the failure (2 when the file does not exist).
int SpawnProgram(const std::string& program, const std::string& parameters, ProgramEndHandler onEnd = {});
// The same in the network namespace the file netNamespace names (empty: this
// one); *refused set when the program may not enter it (StartProgramIn).
int SpawnProgramIn(const std::string& netNamespace, const std::string& program, const std::string& parameters,
                   bool* refused, ProgramEndHandler onEnd = {});

} // namespace kv
