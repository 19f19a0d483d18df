/*
 * Loads, updates and saves the destination history as a plain text file. Loading appends to the
 * caller's vector in file order, adding an entry moves it to the front, and saving writes the
 * vector back as it stands. Nothing is kept between calls, so a change reaches the disk only when
 * the caller saves.
 */
#include "tracer/ui/history.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace kv {

namespace {
// unique_ptr calls this only for a non-null pointer, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
} // namespace

bool LoadHistoryFile(const std::string& path, std::vector<std::string>& entries)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    std::string line;
    bool open = false; // a line has started and not yet ended
    char buf[4096];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f.get());
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                entries.push_back(std::move(line));
                line.clear();
                open = false;
            } else {
                line.push_back(buf[i]);
                open = true;
            }
        }
        if (n < sizeof buf)
            break; // end of file or a read error: keep what was read
    }
    // A last line without LF still counts as an entry; after a final LF open is false and no extra
    // empty entry appears.
    if (open)
        entries.push_back(std::move(line));
    return true;
}

bool SaveHistoryFile(const std::string& path, const std::vector<std::string>& entries)
{
    const std::string temp = path + ".new";
    File f(std::fopen(temp.c_str(), "wb"));
    if (!f)
        return false;
    bool ok = true;
    for (const std::string& e : entries) {
        ok = ok && std::fwrite(e.data(), 1, e.size(), f.get()) == e.size();
        ok = ok && std::fwrite("\r\n", 1, 2, f.get()) == 2;
    }
    ok = ok && std::fflush(f.get()) == 0;
    // fclose runs first, so the file is closed even after a failed write, and release() keeps f
    // from closing it again.
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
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
    std::erase_if(entries, [&](const std::string& e) { return SameHistoryEntry(e, text); });
    entries.insert(entries.begin(), text);
}

} // namespace kv
