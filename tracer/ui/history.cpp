/*
 * Keeps a list of text entries in a file of limited size. Loading and saving both ask
 * OwnFileProblem about the path before they touch it, and both report failure through Fail, which
 * fills the optional why text. Adding an entry works on the list in memory alone, so a change
 * reaches the disk when SaveHistoryFile is called.
 */
#include "tracer/ui/history.h"

#include "common/platform/ownfile.h"
#include "common/platform/uniquefd.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kv {

namespace {

// Returns false so that a caller can set the reason and leave in one statement; why may be null.
bool Fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

bool WriteAll(int fd, const std::string& data)
{
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, since retrying without progress could loop forever.
        if (w <= 0)
            return false;
        p += w;
        left -= size_t(w);
    }
    return true;
}

} // namespace

bool LoadHistoryFile(const std::string& path, std::vector<std::string>& entries, std::string* why)
{
    if (why)
        why->clear();
    // Judged before it is opened (opening a device can act), and what was opened
    // judged again.
    if (std::string problem = OwnFileProblem(path, kMaxHistoryBytes); !problem.empty())
        return Fail(why, problem);
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the path since the first check.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0)
        return Fail(why, errno == ENOENT || errno == ENOTDIR ? std::string() : std::strerror(errno));
    if (std::string problem = OpenFileProblem(f.fd, kMaxHistoryBytes); !problem.empty())
        return Fail(why, problem);
    std::string data;
    if (!ReadAtMost(f.fd, kMaxHistoryBytes, data)) // grew since it was looked at
        return Fail(why, "larger than " + SizeText(kMaxHistoryBytes));
    std::string line;
    // Tells "a\n", one entry, from "a\nb", where the unended "b" is a second one.
    bool open = false; // a line has started and not yet ended
    for (const char c : data) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            entries.push_back(std::move(line));
            // A moved-from string has no certain content, so it is emptied before reuse.
            line.clear();
            open = false;
        } else {
            line.push_back(c);
            open = true;
        }
    }
    if (open)
        entries.push_back(std::move(line));
    return true;
}

bool SaveHistoryFile(const std::string& path, const std::vector<std::string>& entries, std::string* why)
{
    if (why)
        why->clear();
    // A file the load refused is not written over.
    if (std::string problem = OwnFileProblem(path, kMaxHistoryBytes); !problem.empty())
        return Fail(why, problem);
    std::string data;
    for (const std::string& e : entries) {
        // The 2 is the CR LF. Entries run from newest to oldest, so stopping here keeps the
        // newest.
        if (data.size() + e.size() + 2 > kMaxHistoryBytes)
            break; // the oldest entries go first
        data += e;
        data += "\r\n";
    }
    // A new file of its own beside the old one: never a FIFO or a link left there.
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    UniqueFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (f.fd < 0)
        return Fail(why, std::strerror(errno));
    bool ok = WriteAll(f.fd, data);
    // Taken before close, which may change errno.
    int error = ok ? 0 : errno;
    const int fd = f.fd;
    // Ownership is given up first so that the descriptor is not closed twice; close is called by
    // hand because it can report a late write error.
    f.fd = -1;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return Fail(why, std::strerror(error ? error : EIO));
    }
    return true;
}

bool SameHistoryEntry(const std::string& a, const std::string& b)
{
    return QString::compare(QString::fromStdString(a), QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

void AddHistoryEntry(std::vector<std::string>& entries, const std::string& text)
{
    if (text.empty())
        return;
    // Adding "a" to "b", "A" gives "a", "b": the new spelling replaces the old one.
    std::erase_if(entries, [&](const std::string& e) { return SameHistoryEntry(e, text); });
    entries.insert(entries.begin(), text);
}

} // namespace kv
