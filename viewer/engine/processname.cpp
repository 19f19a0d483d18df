#include "viewer/engine/processname.h"

#include "common/printabletext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace kv {

std::string ProcessName(const std::string& procRoot, int pid)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/%d/comm", procRoot.c_str(), pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[64]; // the kernel's names are at most 15 bytes and a line end
    ssize_t n;
    while ((n = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n > 0 && text[n - 1] == '\n')
        --n; // only the kernel's own line end: a '\n' inside the name is shown
    return n > 0 ? PrintableText(std::string_view(text, size_t(n))) : std::string();
}

} // namespace kv
