#pragma once
// The names a hosts file (/etc/hosts) gives addresses, read the way the C library's
// "files" source reads it: an address, then its official name and aliases, blank
// or tab separated, "#" to the end of the line a comment; the first line with an
// address gives its name. Reverse lookups ask it first, so a name the file has never
// waits on a name server that is slow or does not answer.
#include "common/hostaddress.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

namespace kv {

class HostsFile {
public:
    // A file larger than this, or anything but a regular file, gives no names.
    static constexpr off_t kMaxBytes = 8 << 20;

    explicit HostsFile(std::string path = "/etc/hosts");

    // The official name of an address of either family; false when the file does
    // not list it. The file is read again whenever it changed.
    bool NameOf(const HostAddress& address, std::string& name);

private:
    void Refresh();
    void Parse(const std::string& text);

    std::string m_path;
    // What the file was when last read: a change of any of these reads it again.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    off_t m_size = -1;
    timespec m_modified{};
    std::unordered_map<HostAddress, std::string> m_names;
};

} // namespace kv
