#pragma once
// The change log: time-stamped lines appended to a text file, every line written
// through at once, and only whole lines: a line a full disk cut short is taken off
// the file again, and a file whose last line was left unfinished gets its line end
// before the next period starts. A write failure closes the log; nothing here ever
// stops an update cycle. Why an open or a write failed is kept for the owner to show.
//
// Only a regular file is ever a log: the path is opened without blocking, and a
// FIFO, socket, device or directory is refused, so a write can never wait for a
// reader. Running as root, a path whose last component is a symbolic link that root
// does not own is refused (the rule the kernel applies to links in shared folders),
// so nobody can aim root's log at another file.
#include "viewer/engine/connclock.h"
#include "viewer/engine/connitem.h"

#include <ctime>
#include <string>

namespace kv {

// A log line's time stamp: the local time in the "%c" form of the user's locale.
// Every change line, in the log and on a watch's standard output, starts with it.
void AppendLogStamp(std::string& out, std::time_t when);

class ConnLog {
public:
    explicit ConnLog(const ConnClock& clock);
    ~ConnLog(); // closes without an end line; owners call CloseLog first
    ConnLog(const ConnLog&) = delete;
    ConnLog& operator=(const ConnLog&) = delete;

    // Opens path for appending (created when missing, never truncated; another
    // writer holding it makes the open fail) and writes "= Log start".
    bool OpenLog(const std::string& path);
    // Takes over fd (standard output: "--log -"), unlocked, and writes "= Log start".
    bool OpenDescriptor(int fd);
    // Writes "= Log end" and closes; nothing when closed.
    void CloseLog();
    // "<%c time> <message>\n". True when written or when the log is closed; false
    // when the write failed, which has closed the log.
    bool WriteLogLine(const std::string& message);
    // The record's change line: "+", "*", "-" by its mark; a blank only while
    // refresh is true, otherwise no line for an unmarked record.
    void LogItem(const CConnItem& item, bool refresh);

    bool IsOpen() const { return m_fd >= 0; }
    // Follows "= Log start" on the start line (the host read from, for example).
    std::string startNote;

    // The reason of the last failed open or write, as the system words it ("Is a
    // directory", "No space left on device", ...); empty when the last open
    // succeeded and no write has failed since.
    const std::string& Error() const { return m_error; }

    // The longest time one line may take to be written before the write counts as
    // failed (only a file that is not regular could ever make a write wait).
    static constexpr int kWriteBudgetMs = 2000;

private:
    void CloseFile();
    bool WriteAll(const std::string& line);
    bool WriteSome(const std::string& line); // leaves what it did not write in m_unwritten

    const ConnClock& m_clock;
    int m_fd = -1;
    size_t m_unwritten = 0;
    std::string m_error;
};

} // namespace kv
