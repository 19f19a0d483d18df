/*
 * Closes the TCP socket of a connection row, first with this process's own rights and, only when
 * that gives EPERM, through a helper process. The helper is spawned on a socket pair when first
 * needed and then reused: ThroughHelper sends one request line and waits for one answer line. When
 * that exchange breaks, StopHelper ends the process, and a later close can start a new one. A
 * helper that is missing or does not report READY is remembered in m_helperFailure, and later
 * closes repeat that reason without another try.
 */
#include "viewer/engine/connclose.h"

#include "common/platform/exepath.h"
#include "viewer/closehelper/socketclose.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kv {

namespace {

// The longest wait for one line of the helper: its answers need one lookup and one
// destroy request each.
constexpr int kHelperAnswerMs = 5000;

} // namespace

std::string CloseHelperPath()
{
    const std::string beside = ExeDirPath(closehelper::kProgramName);
    // Existence is enough to choose this one; StartHelper tests later whether it can be executed.
    // The installed path below is returned without a test.
    if (::access(beside.c_str(), F_OK) == 0)
        return beside;
    const std::filesystem::path installed =
        ExeDirPath(std::string(KV_CLOSE_HELPER_FROM_BIN) + closehelper::kProgramName);
    return installed.lexically_normal().string();
}

closehelper::CloseTarget CloseTargetOf(const CConnItem& item)
{
    closehelper::CloseTarget t;
    t.protocol = IPPROTO_TCP;
    const HostAddress local = item.LocalAddress(), remote = item.RemoteAddress();
    t.family = item.v6 ? AF_INET6 : AF_INET;
    // Sixteen bytes are copied for either family; the code that reads an AF_INET target uses only
    // the first four.
    std::memcpy(t.local, local.bytes.data(), 16);
    std::memcpy(t.remote, remote.bytes.data(), 16);
    t.localPort = item.localPort;
    t.remotePort = item.remotePort;
    return t;
}

std::string ClosedLogLine(const CConnItem& item)
{
    return "x " + closehelper::TargetText(CloseTargetOf(item)) + " closed by the user";
}

ConnCloser::ConnCloser(std::string helperPath) : m_helperPath(std::move(helperPath)) {}

// Can block for about a second while the helper ends.
ConnCloser::~ConnCloser() { StopHelper(); }

CloseResult ConnCloser::Close(const CConnItem& item)
{
    if (!item.IsTcp())
        return {false, false, "only TCP sockets are closed"};
    const closehelper::CloseTarget target = CloseTargetOf(item);
    std::string why;
    const int error = closehelper::CloseDirectly(target, why);
    // For an ordinary user the lookup can succeed and the destroy then give EPERM, which leads to
    // the helper. Any other result is final: ENOENT from the lookup reports the socket as gone and
    // starts no helper.
    if (error != EPERM) {
        m_route = "directly";
        return {error == 0, error == ENOENT, why};
    }
    return ThroughHelper(target);
}

CloseResult ConnCloser::ThroughHelper(const closehelper::CloseTarget& target)
{
    m_route = "through the close helper " + m_helperPath;
    std::string why;
    if (!StartHelper(why))
        return {false, false, why};
    const std::string request = closehelper::FormatRequest(target);
    // MSG_NOSIGNAL makes a write to a dead helper fail with an error instead of raising SIGPIPE,
    // which by default ends the program.
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        StopHelper();
        return {false, false, "the close helper " + m_helperPath + " went away"};
    }
    std::string line;
    if (!ReadLine(line, kHelperAnswerMs)) {
        // A late answer would be taken for the answer to the next request, so this helper is not
        // kept.
        StopHelper();
        return {false, false, "the close helper " + m_helperPath + " did not answer"};
    }
    if (line == "CLOSED")
        return {true, false, {}};
    // A refusal leaves the helper in place for later closes. The compared text must stay equal to
    // what the helper sends, or gone stays false; 8 is the length of "REFUSED ".
    if (line.rfind("REFUSED ", 0) == 0)
        return {false, line == "REFUSED no such socket", line.substr(8)};
    StopHelper();
    return {false, false, "the close helper " + m_helperPath + " said: " + line};
}

bool ConnCloser::StartHelper(std::string& why)
{
    if (m_fd >= 0)
        return true;
    if (!m_helperFailure.empty()) {
        why = m_helperFailure;
        return false;
    }
    if (::access(m_helperPath.c_str(), X_OK) != 0) {
        m_helperFailure = "closing a socket needs root or the close helper, and there is none at " + m_helperPath;
        why = m_helperFailure;
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        // Not stored in m_helperFailure, so the next close tries again; a failed spawn below is
        // treated alike.
        why = std::string("cannot start the close helper: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both ends of the pair close on exec, but these copies do not, so the helper holds it only as
    // its input and output.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    char* argv[] = {const_cast<char*>(m_helperPath.c_str()), nullptr};
    char* noEnvironment[] = {nullptr};
    const int spawned = posix_spawn(&m_pid, m_helperPath.c_str(), &actions, nullptr, argv, noEnvironment);
    // The parent then closes the helper's end, or it would see no end of stream when the helper
    // dies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        m_pid = -1;
        why = "cannot start the close helper " + m_helperPath + ": " + std::strerror(spawned);
        return false;
    }
    m_fd = pair[0];
    m_input.clear();
    std::string line;
    if (ReadLine(line, kHelperAnswerMs) && line == "READY")
        return true;
    // "FAILED <errno> <text>": the text is the reason.
    std::string text = line;
    if (line.rfind("FAILED ", 0) == 0) {
        // In "FAILED 1 no right" the search from 7 finds the space at 8, so text becomes "no
        // right".
        const size_t space = line.find(' ', 7);
        text = space == std::string::npos ? line.substr(7) : line.substr(space + 1);
    } else if (line.empty()) {
        text = "it did not start";
    }
    StopHelper();
    m_helperFailure = "the close helper " + m_helperPath + " cannot serve: " + text;
    why = m_helperFailure;
    return false;
}

bool ConnCloser::ReadLine(std::string& line, int milliseconds)
{
    // One deadline covers all passes of the loop, so a helper that sends its bytes slowly cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Looked at before polling, since one read may bring more than one line and the rest stays
        // in m_input.
        const size_t end = m_input.find('\n');
        if (end != std::string::npos) {
            line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_input.append(buffer, size_t(n));
    }
}

void ConnCloser::StopHelper()
{
    if (m_fd >= 0)
        ::close(m_fd); // the helper ends at the end of its input
    m_fd = -1;
    if (m_pid <= 0)
        return;
    // Bounded: a helper that does not end within a second is ended.
    for (int i = 0; i < 100; ++i) {
        // Nonzero means the helper was reaped or waitpid failed; neither leaves anything to wait
        // for.
        if (::waitpid(m_pid, nullptr, WNOHANG) != 0) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

} // namespace kv
