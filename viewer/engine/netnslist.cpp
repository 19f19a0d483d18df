/*
 * Lists network namespaces and reads the TCP and UDP tables of a chosen one. Names and processes
 * are matched through the inode of the namespace file. Opening a namespace first tries to move the
 * calling thread into it and otherwise falls back to the proc tables of a process inside. A
 * successful move is not undone, so the caller needs a thread it can give up; the table source
 * therefore opens its diag sockets on a short-lived thread.
 */
#include "viewer/engine/netnslist.h"

#include "viewer/engine/processname.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace kv {

namespace {

// Nine digits at most keep the later atoi within int: 999999999 fits, while a ten-digit text might
// not and is treated as a name.
bool IsNumber(const std::string& s)
{
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Command(const std::string& procDir, pid_t pid) { return ProcessName(procDir, int(pid)); }

// stat follows the link under ns/, so this is the inode of the namespace itself and equal for all
// its processes. 0 means the path could not be looked at.
unsigned long Inode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// namespace inode -> lowest process id holding it (of the processes we may look at).
std::map<unsigned long, pid_t> ProcessNamespaces(const std::string& procDir)
{
    std::map<unsigned long, pid_t> found;
    DIR* dir = ::opendir(procDir.c_str());
    if (!dir)
        return found;
    while (dirent* e = ::readdir(dir)) {
        if (!IsNumber(e->d_name))
            continue;
        const pid_t pid = pid_t(std::atoi(e->d_name));
        const unsigned long inode = Inode(procDir + "/" + e->d_name + "/ns/net");
        if (inode == 0)
            continue;
        // readdir promises no order, so the lowest id is kept by comparison: 812 then 40 in one
        // namespace leaves 40.
        auto it = found.find(inode);
        if (it == found.end() || pid < it->second)
            found[inode] = pid;
    }
    ::closedir(dir);
    return found;
}

// For example "process 812 (sshd)", or "process 812" when the command is unknown.
std::string ProcessText(pid_t pid, const std::string& command)
{
    return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

} // namespace

std::string NetNamespaceEntry::Label() const
{
    if (!name.empty())
        return pid ? name + " (" + ProcessText(pid, command) + ")" : name;
    return ProcessText(pid, command);
}

// Named namespaces come first, sorted by name, then those known only through a process, sorted by
// process id.
std::vector<NetNamespaceEntry> ListNetNamespaces(const std::string& runDir, const std::string& procDir)
{
    std::map<unsigned long, pid_t> processes = ProcessNamespaces(procDir);
    std::vector<NetNamespaceEntry> entries;
    if (DIR* dir = ::opendir(runDir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            NetNamespaceEntry entry;
            entry.name = n;
            // A name that cannot be looked at gets inode 0, which the process map never holds, so
            // it is listed without a process.
            entry.inode = Inode(runDir + "/" + n);
            if (auto it = processes.find(entry.inode); it != processes.end()) {
                entry.pid = it->second;
                entry.command = Command(procDir, entry.pid);
                // Taken out so that the second part below does not list the same namespace again
                // as an unnamed one.
                processes.erase(it);
            }
            entries.push_back(entry);
        }
    }
    // The map is ordered by inode; the pairs are turned round to sort by process id.
    std::vector<std::pair<pid_t, unsigned long>> byPid;
    for (const auto& [inode, pid] : processes)
        byPid.emplace_back(pid, inode);
    std::sort(byPid.begin(), byPid.end());
    for (const auto& [pid, inode] : byPid) {
        NetNamespaceEntry entry;
        entry.pid = pid;
        entry.inode = inode;
        entry.command = Command(procDir, pid);
        entries.push_back(entry);
    }
    return entries;
}

std::string NetNamespaceFile(const std::string& spec, const std::string& runDir, const std::string& procDir)
{
    return IsNumber(spec) ? procDir + "/" + spec + "/ns/net" : runDir + "/" + spec;
}

// On true, either the calling thread is now in the namespace (entered) or proc holds a source for
// its tables. On false, why has the text for the user.
bool OpenNetNamespace(const std::string& spec, NamespaceReading& reading, std::string& why, const std::string& runDir,
                      const std::string& procDir)
{
    reading = NamespaceReading{};
    const bool byPid = IsNumber(spec);
    // The spec becomes the last part of a path, so anything that could lead out of runDir is
    // turned down before a file is opened.
    if (!byPid && (spec.empty() || spec.find('/') != std::string::npos || spec == "." || spec == "..")) {
        why = "no namespace is named \"" + spec + "\"";
        return false;
    }
    const std::string path = byPid ? procDir + "/" + spec + "/ns/net" : runDir + "/" + spec;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Saved at once, since the lookups of the command and the inode below can overwrite errno.
    const int openError = errno;
    pid_t pid = byPid ? pid_t(std::atoi(spec.c_str())) : 0;
    std::string command = pid ? Command(procDir, pid) : std::string();
    const std::string label = byPid ? "namespace of " + ProcessText(pid, command) : "namespace " + spec;
    const unsigned long inode = Inode(path);
    if (fd < 0 && byPid && openError == EACCES) {
        why = "cannot read the " + label + ": it is another user's process (" + std::strerror(openError) + ")";
        return false;
    }
    // A file that cannot be opened but still has an inode goes on: the inode is enough to find a
    // process inside by its number.
    if (fd < 0 && inode == 0) {
        why = byPid ? "no process " + spec + " (or its namespace cannot be seen): " + std::strerror(openError)
                    : "no namespace " + spec + " in " + runDir;
        return false;
    }
    // Holds the error of whichever step failed, open or setns, for the message at the end.
    int enterError = openError;
    if (fd >= 0) {
        // setns moves the calling thread alone, and the thread stays in the namespace after the
        // descriptor is closed.
        const int joined = ::setns(fd, CLONE_NEWNET);
        enterError = errno;
        ::close(fd);
        if (joined == 0) {
            reading.entered = true;
            reading.label = label;
            return true;
        }
    }
    // Not allowed in: a process of the namespace whose tables the user may read.
    if (!pid) {
        // A spec given as a process id already has its process; a name needs one that holds the
        // same inode.
        const std::map<unsigned long, pid_t> processes = ProcessNamespaces(procDir);
        if (auto it = processes.find(inode); it != processes.end())
            pid = it->second;
    }
    const std::string tcp = procDir + "/" + std::to_string(pid) + "/net/tcp";
    const std::string udp = procDir + "/" + std::to_string(pid) + "/net/udp";
    // pid is tested first, so the paths built for process 0 are never tried.
    if (pid && ::access(tcp.c_str(), R_OK) == 0 && ::access(udp.c_str(), R_OK) == 0) {
        // The IPv6 tables of the same process: this program's own would be another
        // namespace's.
        const std::string net = procDir + "/" + std::to_string(pid) + "/net/";
        reading.proc = std::make_unique<ProcTableSource>(tcp, udp, net + "tcp6", net + "udp6");
        reading.label = label;
        return true;
    }
    why = "cannot read " + label + ": entering it was refused (" + std::strerror(enterError) +
          "; it needs root or CAP_SYS_ADMIN over it)" +
          (pid ? ", and the tables of process " + std::to_string(pid) + " may not be read by this user"
               : ", and no process of this user's runs in it");
    return false;
}

} // namespace kv

namespace kv {

NamespaceTableSource::NamespaceTableSource(std::string spec, std::string label)
    : m_spec(std::move(spec)), m_label(std::move(label))
{
}

namespace {

// Runs open on a thread of its own that joins the namespace the file names: the
// socket it makes belongs to that namespace, whichever thread uses it afterwards.
// -1 with errno when the namespace cannot be entered.
int OpenInNamespace(const std::string& file, const std::function<int()>& open)
{
    // errno belongs to each thread, so the helper's value is carried out in error and set again
    // for the caller after the join.
    int fd = -1, error = 0;
    std::thread([&] {
        const int ns = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            error = errno;
            return;
        }
        const int joined = ::setns(ns, CLONE_NEWNET);
        error = errno;
        ::close(ns);
        if (joined != 0)
            return;
        fd = open();
        error = errno;
    }).join();
    if (fd < 0)
        errno = error;
    return fd;
}

} // namespace

std::unique_ptr<SocketDiagReader> NamespaceTableSource::DiagReader() const
{
    SocketDiagReader::Calls calls = SocketDiagReader::SystemCalls();
    // The capture copies the original open call before the member is replaced, so the wrapper
    // calls that one and not itself. The file is captured too, so the reader does not need this
    // object later.
    calls.open = [file = NamespaceFile(), open = calls.open] { return OpenInNamespace(file, open); };
    auto reader = std::make_unique<SocketDiagReader>(std::move(calls));
    if (!reader->Available())
        return nullptr;
    return reader;
}

bool NamespaceTableSource::FetchRows(KernelRows rows, std::string& error)
{
    // The thread that reads is the reader's own and ends with the reading, so
    // joining the namespace here moves nothing else.
    NamespaceReading reading;
    if (!OpenNetNamespace(m_spec, reading, error))
        return false;
    // Made only once the thread has joined. When it has not, success above means that proc is set,
    // so the dereference below holds.
    std::optional<SystemTableSource> system;
    if (reading.entered)
        system.emplace();
    KernelTableSource& source = system ? static_cast<KernelTableSource&>(*system) : *reading.proc;
    if (source.Read(rows))
        return true;
    const bool v6 = TableOf(rows) == KernelTable::Tcp6 || TableOf(rows) == KernelTable::Udp6;
    error = std::string("cannot read the ") + (v6 ? "IPv6 " : "") + "tables of the " + reading.label;
    return false;
}

} // namespace kv
