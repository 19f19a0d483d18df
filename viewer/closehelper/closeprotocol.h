#pragma once
// The close helper's side of its conversation with Portlume: the request lines it
// accepts, the rules that decide which sockets a caller may close, and the answer
// lines. Plain code over bytes and numbers with no I/O, shared by the helper, the
// program that talks to it, the tests and the fuzz target.
//
// The conversation, over one stream socket (the helper's standard input and output),
// one line per message, fields separated by one space:
//
//   helper:  READY                          the right to close sockets is held, every
//                                           other capability is gone
//            FAILED <errno> <text>          it cannot serve (no right, no caller it
//                                           can name); it exits with 1
//   caller:  CLOSE TCP <local> <lport> <remote> <rport>
//                                           the socket with these ends: numeric
//                                           addresses (dotted IPv4 or IPv6 text, both of
//                                           one family), decimal ports 0-65535
//   helper:  CLOSED                         the kernel destroyed that socket
//            REFUSED <reason>               that socket stays open (not found, another
//                                           user's, the kernel said no); the next
//                                           request is served
//            REFUSED <reason>, then the end a line it cannot read: it exits with 2
//
// Only a socket whose owner (the uid the kernel's socket table gives it) is the
// caller is closed. The caller is the peer of the helper's standard input as the
// kernel names it (SO_PEERCRED), and it must be the user who started the helper.
// The socket is destroyed by the cookie its lookup found, so a socket that ends
// and is replaced by another user's on the same ends meanwhile is never closed.
// The caller ends the conversation by closing its end.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::closehelper {

inline constexpr const char* kProgramName = "portlume-close";
inline constexpr size_t kMaxLine = 128;

// One socket's ends, as a request names it. Addresses in network order (an IPv4
// one in the first four bytes).
struct CloseTarget {
    int family = 0;   // AF_INET or AF_INET6
    int protocol = 0; // IPPROTO_TCP: only TCP sockets are closed
    uint8_t local[16] = {}, remote[16] = {};
    uint16_t localPort = 0, remotePort = 0; // host order
};

// One request line without its line break: empty on success, else the reason.
std::string ParseRequestLine(std::string_view line, CloseTarget& out);
// The request line for a target, with its line break.
std::string FormatRequest(const CloseTarget& target);
// "TCP 127.0.0.1:5000 127.0.0.1:41000", "TCP [::1]:22 [::1]:50000": a target in a reason.
std::string TargetText(const CloseTarget& target);

// Splits a byte stream into requests. Every refusal is final: once Next has said
// Refused it says so again.
class RequestReader {
public:
    enum class Status { Request, NeedMore, Refused };
    void Feed(const char* data, size_t length);
    Status Next(CloseTarget& out, std::string& why);
    // At the end of the stream: false (and why) when part of a request was left.
    bool Finish(std::string& why);

private:
    std::string m_buffer;
    std::string m_refusal;
};

// Who asks. Empty when the helper may serve them, else why it serves nobody.
// peerKnown: the standard input is a socket whose peer the kernel names.
std::string CallerRefusal(bool peerKnown, uid_t peerUid, uid_t realUid);

// What the lookup of a target found.
struct FoundSocket {
    int error = 0; // 0: found; else the errno of the lookup (ENOENT: no such socket)
    uid_t uid = 0; // its owner, as the socket table gives it
    int state = 0; // the kernel's state number (TCP_ESTABLISHED = 1, ...)
};

// Empty when caller may close the socket found, else the reason.
std::string SocketRefusal(const FoundSocket& found, uid_t caller);

} // namespace kv::closehelper
