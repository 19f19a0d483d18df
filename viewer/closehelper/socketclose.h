#pragma once
// The two sock_diag exchanges that close a socket: the lookup of one socket by its
// ends (its owner's uid, its state and its cookie) and the destroy request for the
// socket of that cookie, which the kernel serves only to a holder of the
// network-admin right. Plain C library calls, for the helper and for a program that
// holds the right itself.
#include "viewer/closehelper/closeprotocol.h"

#include <cstdint>

namespace kv::closehelper {

// A NETLINK_SOCK_DIAG socket, or -1 with errno.
int OpenDiagSocket();

// The socket with the target's ends. cookie: the kernel's name for it, which
// Destroy takes.
FoundSocket LookUp(int fd, const CloseTarget& target, uint32_t cookie[2]);

// Destroys the socket with these ends and that cookie: 0, or the errno the kernel
// answered (EPERM without the right, ENOENT when it is gone).
int Destroy(int fd, const CloseTarget& target, const uint32_t cookie[2]);

// Lookup and destroy with no owner check, for a caller holding the right itself
// (root): 0 or the errno; why says what failed.
int CloseDirectly(const CloseTarget& target, std::string& why);

} // namespace kv::closehelper
