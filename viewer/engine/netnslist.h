#pragma once
// The network namespaces of this machine a user may want to look into: the named
// ones (/run/netns, as `ip netns` makes them) and those of running processes (one
// entry per namespace, labelled with a process that holds it), and the way to read
// one's tables: from inside it where the program may enter it, otherwise from the
// /proc/PID/net tables of a process in it that the user may read (a rootless
// container).
#include "viewer/agent/kerneltables.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kv {

struct NetNamespaceEntry {
    std::string name;          // the /run/netns name, or empty
    pid_t pid = 0;             // a process in it (the lowest readable), or 0
    std::string command;       // that process's command name
    unsigned long inode = 0;   // the namespace's identity
    std::string Label() const; // "blue", "process 4211 (podman)", "blue (process 4211 (sleep))"
};

// Sorted: named ones first, then by process id. Namespaces whose processes the user
// may not look at are left out.
std::vector<NetNamespaceEntry> ListNetNamespaces(const std::string& runDir = "/run/netns",
                                                 const std::string& procDir = "/proc");

// The file that names a namespace of a spec (a /run/netns name or a process id),
// for a program to join it: /run/netns/NAME or /proc/PID/ns/net.
std::string NetNamespaceFile(const std::string& spec, const std::string& runDir = "/run/netns",
                             const std::string& procDir = "/proc");

// How the tables of one namespace are read.
struct NamespaceReading {
    bool entered = false;                    // the calling thread has joined it
    std::unique_ptr<KernelTableSource> proc; // else: its process's /proc tables
    std::string label;                       // "namespace blue", "namespace of process 4211 (sleep)"
};

// spec is a /run/netns name or a process id. Joins the namespace with the calling
// thread where allowed (call it before any other thread starts, so they all live
// there); otherwise reads through a process in it. False with why (the namespace
// does not exist, or entering needs rights and no process of the user's is in it).
bool OpenNetNamespace(const std::string& spec, NamespaceReading& reading, std::string& why,
                      const std::string& runDir = "/run/netns", const std::string& procDir = "/proc");

} // namespace kv

#include "viewer/engine/tablesource.h"

namespace kv {

// A namespace's tables read ahead of each cycle for the window: each reading joins
// the namespace on the thread that reads (a worker's, which ends with the reading)
// where allowed, and reads a process's /proc tables otherwise.
class NamespaceTableSource : public RemoteTableSource {
public:
    // spec as for OpenNetNamespace; the label names it.
    NamespaceTableSource(std::string spec, std::string label);
    std::string Label() const override { return m_label; }
    // The file naming the namespace, for programs started to run inside it.
    std::string NamespaceFile() const { return NetNamespaceFile(m_spec); }
    // The dump's socket is made inside the namespace; null where entering it is
    // refused (its /proc tables give no owners or figures).
    std::unique_ptr<SocketDiagReader> DiagReader() const override;

protected:
    bool FetchRows(KernelRows rows, std::string& error) override;

private:
    std::string m_spec, m_label;
};

} // namespace kv
