/*
 * Answers address-to-name queries from a hosts file held in memory as a map. Each query first
 * compares the file's stat data with that of the last load and parses the file again only when
 * they differ. Queries may rewrite the map and nothing here locks, so calls on one object must not
 * overlap.
 */
#include "common/hostsfile.h"

#include "common/platform/ownfile.h"
#include "common/platform/uniquefd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace kv {

HostsFile::HostsFile(std::string path) : m_path(std::move(path)) {}

void HostsFile::Parse(const std::string& text)
{
    m_names.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        // Blanks and tabs separate the fields; nothing else does.
        const auto field = [&line](size_t& at) {
            const size_t start = line.find_first_not_of(" \t\r", at);
            if (start == std::string::npos)
                return std::string();
            const size_t end = line.find_first_of(" \t\r", start);
            at = end == std::string::npos ? line.size() : end;
            return line.substr(start, at - start);
        };
        size_t at = 0;
        const std::string address = field(at);
        const std::string name = field(at);
        // Skips blank and comment-only lines; names after the first are not read.
        if (address.empty() || name.empty())
            continue;
        in_addr a4{};
        Ipv6Bytes a6{};
        // The first line that lists an address gives its name.
        if (inet_pton(AF_INET, address.c_str(), &a4) == 1)
            m_names.emplace(HostAddress(a4.s_addr), name);
        else if (ParseIpv6(address, a6))
            m_names.emplace(HostAddress::V6(a6), name);
    }
}

void HostsFile::Refresh()
{
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBytes) {
        m_names.clear();
        // No regular file has size -1, so a file that comes back is parsed even if its other stat
        // data are unchanged.
        m_size = -1;
        return;
    }
    if (st.st_dev == m_device && st.st_ino == m_inode && st.st_size == m_size &&
        st.st_mtim.tv_sec == m_modified.tv_sec && st.st_mtim.tv_nsec == m_modified.tv_nsec)
        return;
    // Non-blocking: a file swapped for a FIFO after the check is not waited on.
    const UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::string text;
    if (fd.fd >= 0 && !ReadAtMost(fd.fd, uint64_t(kMaxBytes), text))
        text.clear(); // grew past the bound since it was looked at
    Parse(text);
    // These values predate the read, so a change made during it normally shows as a difference at
    // the next query.
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_size = st.st_size;
    m_modified = st.st_mtim;
}

bool HostsFile::NameOf(const HostAddress& address, std::string& name)
{
    Refresh();
    const auto it = m_names.find(address);
    if (it == m_names.end())
        return false;
    name = it->second;
    return true;
}

} // namespace kv
