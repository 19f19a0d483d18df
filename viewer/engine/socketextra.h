#pragma once
// What a record holds beyond its row: the socket's inode and owner uid from the
// kernel's socket dump, the process found behind it, and its TCP figures.
#include "viewer/engine/tcpfigures.h"

#include <cstdint>
#include <string>

namespace kv {

enum class OwnerState : uint8_t {
    Unknown,   // not looked up (yet)
    Found,     // pid and program hold the owner
    OtherUser, // held by another user's process, whose descriptors cannot be read
    NotFound,  // no process visible here holds it: it ended, or runs in another namespace
    NoFile,    // only the kernel holds it (TIME_WAIT, a half-open request)
    Ended,     // it ended before a reading saw it
};

struct SocketExtra {
    uint32_t inode = 0;
    uint32_t uid = 0;
    bool dumped = false; // inode and uid come from a socket dump
    OwnerState owner = OwnerState::Unknown;
    int32_t pid = 0;
    std::string program; // the process's name (at most 15 bytes: no allocation)
    TcpFigures figures;
};

// The Process cell: "name (pid)", "-" when the owner cannot be read, empty while
// not looked up.
void AppendOwnerText(std::string& out, const SocketExtra& extra);
// Why the Process cell shows "-" ("another user's process (uid 1001)"); empty
// otherwise.
std::string OwnerReason(const SocketExtra& extra);

} // namespace kv
