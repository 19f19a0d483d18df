// portlume-close: the one program that may hold the network-admin right, and only
// to close its caller's own TCP sockets. It keeps that right alone and gives up every
// other capability, names its caller by the peer of its standard input, and then
// serves close requests on its standard input and output (the conversation is
// described in closeprotocol.h). No Qt, no configuration, nothing read from the
// environment.
#include "common/platform/helperline.h"
#include "viewer/closehelper/closeprotocol.h"
#include "viewer/closehelper/socketclose.h"

#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace kv::closehelper;

namespace {

using kv::helper::CloseStrayDescriptors;
using kv::helper::Say;
using kv::helper::StartedByHand;

[[noreturn]] void Fail(int error, const std::string& why)
{
    Say("FAILED " + std::to_string(error) + " " + why + "\n");
    if (StartedByHand())
        std::fprintf(stderr, "%s: %s\n", kProgramName, why.c_str());
    _exit(1);
}

// Only the network-admin right stays, in the permitted and effective sets; the
// inheritable and ambient sets are emptied and no exec can bring a right back.
// False (errno set) when that cannot be done; *held says whether the right is there.
bool KeepOnlyNetAdmin(bool* held)
{
    cap_t now = cap_get_proc();
    if (!now)
        return false;
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_get_flag(now, CAP_NET_ADMIN, CAP_PERMITTED, &permitted);
    cap_free(now);
    *held = permitted == CAP_SET;
    cap_t only = cap_init();
    if (!only)
        return false;
    const cap_value_t admin[] = {CAP_NET_ADMIN};
    bool set = true;
    if (*held)
        set = cap_set_flag(only, CAP_PERMITTED, 1, admin, CAP_SET) == 0 &&
              cap_set_flag(only, CAP_EFFECTIVE, 1, admin, CAP_SET) == 0;
    const bool cleared = set && cap_set_proc(only) == 0;
    cap_free(only);
    return cleared && cap_reset_ambient() == 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// One request: the socket's owner checked, then the socket destroyed by its cookie.
std::string Serve(int diag, const CloseTarget& target, uid_t caller)
{
    uint32_t cookie[2] = {};
    const FoundSocket found = LookUp(diag, target, cookie);
    std::string why = SocketRefusal(found, caller);
    if (!why.empty())
        return "REFUSED " + why + "\n";
    const int error = Destroy(diag, target, cookie);
    if (error == ENOENT)
        return "REFUSED no such socket\n"; // it ended between the two requests
    if (error != 0)
        return "REFUSED the kernel did not close it: " + std::string(std::strerror(error)) + "\n";
    return "CLOSED\n";
}

} // namespace

int main(int argc, char** argv)
{
    CloseStrayDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    bool held = false;
    if (!KeepOnlyNetAdmin(&held))
        Fail(errno, "cannot give up its other capabilities");
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool peerKnown =
        ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer;
    const std::string callerWhy = CallerRefusal(peerKnown, peer.uid, ::getuid());
    if (!callerWhy.empty())
        Fail(EPERM, callerWhy);
    if (!held) {
        const std::string self = argc > 0 && argv[0] && argv[0][0] == '/' ? argv[0] : kProgramName;
        Fail(EPERM, "it has no network-admin right: sudo setcap cap_net_admin+ep " + self);
    }
    const int diag = OpenDiagSocket();
    if (diag < 0)
        Fail(errno, std::string("cannot open a socket-diagnostics socket: ") + std::strerror(errno));
    const uid_t caller = peer.uid;
    Say("READY\n");
    RequestReader reader;
    char input[1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, input, sizeof input);
        if (n < 0 && errno == EINTR)
            continue;
        std::string why;
        if (n <= 0) {
            if (!reader.Finish(why)) {
                Say("REFUSED " + why + "\n");
                _exit(2);
            }
            _exit(0);
        }
        reader.Feed(input, size_t(n));
        CloseTarget target;
        for (;;) {
            const RequestReader::Status s = reader.Next(target, why);
            if (s == RequestReader::Status::NeedMore)
                break;
            if (s == RequestReader::Status::Refused) {
                Say("REFUSED " + why + "\n");
                _exit(2);
            }
            Say(Serve(diag, target, caller));
        }
    }
}
