#pragma once
// What both right-holding helpers (the probe helper, the close helper) do with
// their standard descriptors: a line to their caller whole or not at all, whether a
// person started them, and no descriptor of their starter's kept. C library only.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kv::helper {

// The whole line or nothing: a caller that went away ends the helper.
inline void Say(const std::string& line)
{
    size_t done = 0;
    while (done < line.size()) {
        const char* p = line.data() + done;
        const size_t left = line.size() - done;
        ssize_t n = ::send(STDOUT_FILENO, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) // started by hand: a terminal or a file
            n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0);
        done += size_t(n);
    }
}

// Started by hand rather than by its program (its output is no socket): the person
// at the terminal gets the words too.
inline bool StartedByHand()
{
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode);
}

// Descriptors its starter left open (a file the program inherited, say) have no
// business in a process holding a right: only 0-2 stay.
inline void CloseStrayDescriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    rlimit limit{};
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < last; ++fd)
        ::close(int(fd));
}

} // namespace kv::helper
