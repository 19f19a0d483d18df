#pragma once
// The change log: time-stamped lines appended to a text file, every line written
// through at once. A write failure closes the log silently; nothing here ever
// stops an update cycle.
#include "viewer/engine/connclock.h"
#include "viewer/engine/connitem.h"

#include <string>

namespace kv {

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

private:
    void CloseFile();

    const ConnClock& m_clock;
    int m_fd = -1;
};

} // namespace kv
