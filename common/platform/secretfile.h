#pragma once
// Secrets (a community, v3 passphrases, a password hash) come only from files of the user's own that
// nobody else may read or change, as ssh treats a private key: never from the
// command line, never from the settings file.
#include <string>
#include <vector>

namespace kv {

// The file's lines without their line ends (at most a few, each at most 1 KB).
// False with why ("… is readable by others (mode 0644); chmod 600 it") when the file
// cannot be read, is not a regular file, belongs to another user, or group or
// others have any access to it.
bool ReadSecretFile(const std::string& path, std::vector<std::string>& lines, std::string& why);

} // namespace kv
