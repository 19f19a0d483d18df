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

// The file a program keeps (history, default log): ExeDirPath(name) when a file of
// that name already exists in the program's directory (older trees and portable
// copies rely on it), otherwise name in the per-user data directory of the
// application ($XDG_DATA_HOME/Kelvory/<application>/, normally
// ~/.local/share/Kelvory/<application>/), created on demand. A program installed
// in ~/.local/bin thus never scatters its files among the programs.
std::string ProgramFilePath(const std::string& application, const std::string& name);

// ProgramFilePath for a program whose directory prefix (ending in '/', or empty) is
// given, for tests.
std::string ProgramFilePathIn(const std::string& exeDirPrefix, const std::string& application, const std::string& name);

} // namespace kv
