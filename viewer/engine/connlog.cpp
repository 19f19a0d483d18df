#include "viewer/engine/connlog.h"

#include "common/platform/filelock.h"
#include "common/platform/ownfile.h"
#include "viewer/engine/conncolumns.h"
#include "common/platform/uniquefd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kv {

namespace {

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Root's open: the last component is looked at without following it; a link is
// followed only when root owns it, and it is the link that was looked at that is
// followed, read through a handle of its own, so it cannot be swapped in between.
int OpenAsRoot(const std::string& path, std::string& why)
{
    const int fd = ::open(path.c_str(), kOpenFlags | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != ELOOP)
        return fd;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return -1;
    UniqueFd link(::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (link.fd < 0 || ::fstat(link.fd, &st) != 0)
        return -1;
    if (!S_ISLNK(st.st_mode)) { // too many links further up the path
        errno = ELOOP;
        return -1;
    }
    if (st.st_uid != 0) {
        why = kForeignLinkText;
        return -1;
    }
    char target[4096];
    const ssize_t n = ::readlinkat(link.fd, "", target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    return ::openat(dir.fd, target, kOpenFlags, 0644);
}

// A regular file opened for appending, or -1 with why set.
int OpenRegularFile(const std::string& path, std::string& why)
{
    struct stat st {};
    // Looked at before opening too: opening a FIFO or a device can wait or act.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : kNotRegularText;
        return -1;
    }
    const int fd = ::geteuid() == 0 ? OpenAsRoot(path, why) : ::open(path.c_str(), kOpenFlags, 0644);
    if (fd < 0) {
        if (why.empty())
            why = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = kNotRegularText;
        return -1;
    }
    return fd;
}

// The last byte of the file open for appending at fd, read through a descriptor of
// its own; a line end when it cannot be read (a log the user may write, not read).
char LastByte(int fd, off_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    UniqueFd reader(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    char last = '\n';
    if (reader.fd >= 0 && ::pread(reader.fd, &last, 1, size - 1) != 1)
        last = '\n';
    return last;
}

} // namespace

ConnLog::ConnLog(const ConnClock& clock) : m_clock(clock) {}

ConnLog::~ConnLog() { CloseFile(); }

void ConnLog::CloseFile()
{
    if (m_fd >= 0)
        ::close(m_fd); // also drops the lock
    m_fd = -1;
}

bool ConnLog::OpenLog(const std::string& path)
{
    if (IsOpen())
        return true;
    m_error.clear();
    const int fd = OpenRegularFile(path, m_error);
    if (fd < 0)
        return false;
    // Readers may look at the file while it is open; a second writer may not.
    if (TryLockForWriting(fd) == FileLock::HeldElsewhere) {
        ::close(fd);
        m_error = "another program is writing it";
        return false;
    }
    m_fd = fd;
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (end < 0) {
        m_error = std::strerror(errno);
        CloseFile();
        return false;
    }
    // A last line left unfinished (by another program, or a crash in mid-line) is
    // ended first, so the new period starts on a line of its own.
    if (end > 0 && LastByte(m_fd, end) != '\n' && !WriteAll("\n")) {
        CloseFile();
        return false;
    }
    return WriteLogLine("= Log start" + startNote);
}

bool ConnLog::OpenDescriptor(int fd)
{
    if (IsOpen() || fd < 0)
        return false;
    m_error.clear();
    m_fd = fd;
    return WriteLogLine("= Log start" + startNote);
}

void ConnLog::CloseLog()
{
    if (!IsOpen())
        return;
    if (WriteLogLine("= Log end"))
        CloseFile();
}

bool ConnLog::WriteLogLine(const std::string& message)
{
    if (!IsOpen())
        return true;
    std::string line;
    AppendLogStamp(line, m_clock.Now());
    line += ' ';
    line += message;
    line += '\n';
    if (WriteAll(line))
        return true;
    const std::string why = m_error;
    if (message == "= Log end")
        CloseFile();
    else
        CloseLog(); // tries its end line, which fails the same way and closes
    m_error = why;  // the first failure is the one to tell
    return false;
}

// Straight to the file with write(): nothing is held back in a buffer. The
// descriptor never blocks; a write that cannot go on waits at most the budget. A
// line that could not be written whole is cut off the file again (a full disk
// takes part of it), so the file only ever holds whole lines.
bool ConnLog::WriteAll(const std::string& line)
{
    const size_t total = line.size();
    if (WriteSome(line))
        return true;
    const size_t written = total - m_unwritten;
    if (written > 0) {
        // Appending leaves the offset at the end of what this line wrote.
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
        struct stat st {};
        if (end >= off_t(written) && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end)
            (void)!::ftruncate(m_fd, end - off_t(written));
    }
    return false;
}

bool ConnLog::WriteSome(const std::string& line)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteBudgetMs);
    const char* p = line.data();
    size_t& left = m_unwritten;
    left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(m_fd, p, left);
        if (w > 0) {
            p += w;
            left -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd pfd{m_fd, POLLOUT, 0};
            if (left_ms > 0 && (::poll(&pfd, 1, int(left_ms)) >= 0 || errno == EINTR))
                continue;
            m_error = "the write did not complete in time";
            return false;
        }
        m_error = w < 0 ? std::strerror(errno) : "nothing could be written";
        return false;
    }
    return true;
}

void ConnLog::LogItem(const CConnItem& item, bool refresh)
{
    if (!IsOpen())
        return;
    const char mark = ChangeMark(item, refresh);
    if (mark == '\0')
        return;
    std::string message;
    message.reserve(64);
    AppendChangeText(message, mark, item);
    WriteLogLine(message);
}

void AppendLogStamp(std::string& out, std::time_t when)
{
    char stamp[128];
    std::tm local{};
    localtime_r(&when, &local);
    out.append(stamp, std::strftime(stamp, sizeof stamp, "%c", &local));
}

} // namespace kv
