#pragma once
// Closing a connection: the TCP socket of a row destroyed through the kernel's
// socket-destroy request, directly where this program holds the network-admin right
// (root), else through the close helper (portlume-close), which closes only the
// caller's own sockets and says why it refuses any other. No widgets.
#include "viewer/closehelper/closeprotocol.h"
#include "viewer/engine/connitem.h"

#include <sys/types.h>

#include <string>

namespace kv {

// Where the close helper is: beside the program, else where it is installed.
std::string CloseHelperPath();

// The ends of a record's socket, for a close request.
closehelper::CloseTarget CloseTargetOf(const CConnItem& item);

// The change log's line for a closed socket: "x TCP a:p b:q closed by the user".
std::string ClosedLogLine(const CConnItem& item);

struct CloseResult {
    bool closed = false;
    bool gone = false; // not closed because no such socket is there any more
    std::string why;   // when not closed: the reason, as the helper or the kernel gave it
};

class ConnCloser {
public:
    explicit ConnCloser(std::string helperPath = CloseHelperPath());
    ~ConnCloser();
    ConnCloser(const ConnCloser&) = delete;
    ConnCloser& operator=(const ConnCloser&) = delete;

    // Closes the record's socket. The helper is started at its first need and kept
    // for the closes after it.
    CloseResult Close(const CConnItem& item);
    // How the last close went: "" before any, "directly", or "through the close
    // helper PATH".
    const std::string& Route() const { return m_route; }

private:
    CloseResult ThroughHelper(const closehelper::CloseTarget& target);
    // The helper's READY, or why it cannot serve (said once: later closes repeat it).
    bool StartHelper(std::string& why);
    bool ReadLine(std::string& line, int milliseconds);
    void StopHelper();

    std::string m_helperPath;
    std::string m_route;
    std::string m_helperFailure; // set once the helper could not serve
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_input;
};

} // namespace kv
