/*
 * Reads a file in pieces until nothing more comes, without asking its size, which /proc reports as
 * 0.
 */
#include "viewer/kernel/procfiles.h"

#include <cerrno>
#include <cstdio>

namespace kv {

bool ReadWholeFile(const std::string& path, std::vector<char>& buffer)
{
    buffer.clear();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        buffer.insert(buffer.end(), chunk, chunk + n);
    const bool ok = !std::ferror(f);
    // fclose may change errno, which the caller reads after a failure.
    const int error = errno;
    std::fclose(f);
    errno = error;
    return ok;
}

} // namespace kv
