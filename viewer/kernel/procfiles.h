#pragma once
// The one reader of the kernel's /proc tables (and of recorded copies of them).
#include <string>
#include <vector>

namespace kv {

// Replaces buffer with the whole file; false (errno set; ENOENT for an empty path)
// when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<char>& buffer);

} // namespace kv
