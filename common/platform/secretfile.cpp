/*
 * Reads a small file of secrets into lines, but only after the opened descriptor has shown a
 * regular file, an accepted owner and no rights for group or others. Checking the descriptor, not
 * the path, ties the answer to the very file that is read. Each refusal fills why and returns
 * false.
 */
#include "common/platform/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

bool ReadSecretFile(const std::string& path, std::vector<std::string>& lines, std::string& why)
{
    lines.clear();
    // O_NOFOLLOW is not used: a link to a file of the user's is fine, and the
    // checks below look at the file actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot read the secret file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // O_NONBLOCK let the open return for a FIFO without a writer, so that it is refused here
    // instead of holding up the program.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "the secret file " + path + " is not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        ::close(fd);
        why = "the secret file " + path + " belongs to another user";
        return false;
    }
    // Any group or other bit refuses: 0640 leaves 040, while 0600 and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        why = "the secret file " + path + " is open to others (mode " + mode + "); make it private with chmod 600 " +
              path;
        return false;
    }
    constexpr size_t kLimit = 4096;
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so it is kept first.
            const int error = errno;
            ::close(fd);
            why = "cannot read the secret file " + path + ": " + std::strerror(error);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        if (text.size() > kLimit) {
            ::close(fd);
            explicit_bzero(text.data(), text.size());
            why = "the secret file " + path + " is too long for a secret";
            return false;
        }
    }
    ::close(fd);
    // explicit_bzero, since a compiler may drop a memset of memory that is not read again.
    explicit_bzero(buffer, sizeof buffer);
    size_t start = 0;
    // "a\r\n\nb\n" gives "a", "" and "b": blank lines keep their place, and a final line end adds
    // no extra entry.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    explicit_bzero(text.data(), text.size());
    // Only the first line has to hold something; later ones may be empty.
    if (lines.empty() || lines.front().empty()) {
        why = "the secret file " + path + " is empty";
        return false;
    }
    return true;
}

} // namespace kv
