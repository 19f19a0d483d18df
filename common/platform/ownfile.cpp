/*
 * Judges whether a file may be used, answering in text where an empty string means no objection.
 * OwnFileProblem asks by name before the file is opened, OpenFileProblem asks the descriptor
 * afterwards, and both end in StatProblem, so they apply the same rules. ReadAtMost holds the
 * limit during the read itself, as a file can grow after its size was taken.
 */
#include "common/platform/ownfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

const char* const kNotRegularText = "not a regular file";
const char* const kForeignLinkText = "a symbolic link not owned by root, refused when running as root";
const char* const kForeignFileText = "not owned by root, refused when running as root";

namespace {

std::string StatProblem(const struct stat& st, uint64_t maxBytes)
{
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode))
        return kNotRegularText;
    // A limit of 0 switches the size check off; a file of exactly maxBytes passes.
    if (maxBytes > 0 && uint64_t(st.st_size) > maxBytes)
        return "larger than " + SizeText(maxBytes);
    if (::geteuid() == 0 && st.st_uid != 0)
        return kForeignFileText;
    return {};
}

} // namespace

std::string SizeText(uint64_t bytes)
{
    // A larger unit is used only when it divides evenly: 1048576 gives "1 MiB", 1536 stays "1536
    // bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string RootOwnershipProblem(const std::string& path)
{
    if (::geteuid() != 0)
        return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0)
            return kForeignLinkText;
        // st described the link until here; stat replaces it with the target, whose owner the last
        // line judges.
        if (::stat(path.c_str(), &st) != 0)
            return {};
    }
    return st.st_uid != 0 ? kForeignFileText : std::string();
}

std::string OwnFileProblem(const std::string& path, uint64_t maxBytes, bool* exists)
{
    if (exists)
        *exists = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode) && ::geteuid() == 0 && st.st_uid != 0) {
        // The target was not looked at, so a refused link counts as existing even when it dangles.
        if (exists)
            *exists = true;
        return kForeignLinkText;
    }
    if (::stat(path.c_str(), &st) != 0) // a dangling link: nothing to read yet
        return {};
    if (exists)
        *exists = true;
    return StatProblem(st, maxBytes);
}

std::string OpenFileProblem(int fd, uint64_t maxBytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    return StatProblem(st, maxBytes);
}

bool ReadAtMost(int fd, uint64_t maxBytes, std::string& out)
{
    const size_t start = out.size();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true; // the end of the file, or a read error: what was read stands
        out.append(buffer, size_t(n));
        // Only bytes appended by this call count, and 0 is a real limit here, unlike in
        // StatProblem.
        if (out.size() - start > maxBytes) {
            out.resize(start);
            return false;
        }
    }
}

} // namespace kv
