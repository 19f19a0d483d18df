#pragma once
// Where the programs find themselves and keep their files.
#include <string>

namespace kv {

// The running executable's full path up to and including its last ':', '/' or '\',
// followed by name. The prefix is empty when the path cannot be read or holds none
// of those characters.
std::string ExeDirPath(const std::string& name);

// ExeDirPath with an explicit executable path, for tests.
std::string DirPrefixPath(const std::string& executablePath, const std::string& name);

// The file a program keeps (history, default log): ExeDirPath(name) when the
// program's directory is writable by the user, otherwise name in the per-user data
// directory of the application (~/.local/share/Kelvory/<application>/), created on
// demand.
std::string ProgramFilePath(const std::string& application, const std::string& name);

} // namespace kv
