#include "viewer/engine/connlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kv {

ConnLog::ConnLog(const ConnClock& clock) : m_clock(clock) {}

ConnLog::~ConnLog()
{
    CloseFile();
}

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
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Readers may look at the file while it is open; a second writer may not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    if (::lseek(m_fd, 0, SEEK_END) < 0 && errno != ESPIPE) {
        CloseLog();
        return false;
    }
    return WriteLogLine("= Log start");
}

bool ConnLog::OpenDescriptor(int fd)
{
    if (IsOpen() || fd < 0)
        return false;
    m_fd = fd;
    return WriteLogLine("= Log start");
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
    char stamp[128];
    const std::time_t now = m_clock.Now();
    std::tm local{};
    localtime_r(&now, &local);
    const size_t n = std::strftime(stamp, sizeof stamp, "%c", &local);
    std::string line(stamp, n);
    line += ' ';
    line += message;
    line += '\n';
    // Straight to the file with write(): nothing is held back in a buffer.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(m_fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (message == "= Log end")
                CloseFile();
            else
                CloseLog(); // tries its end line, which fails the same way and closes
            return false;
        }
        p += w;
        left -= size_t(w);
    }
    return true;
}

void ConnLog::LogItem(const CConnItem& item, bool refresh)
{
    if (!IsOpen())
        return;
    char mark;
    switch (item.mark) {
    case MARK_NEW: mark = '+'; break;
    case MARK_STATE: mark = '*'; break;
    case MARK_DELETED: mark = '-'; break;
    default:
        if (!refresh)
            return;
        mark = ' ';
    }
    std::string message(1, mark);
    message += ' ';
    message += item.GetLogText();
    WriteLogLine(message);
}

} // namespace kv
