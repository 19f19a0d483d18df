#pragma once
// The texts of what a record holds beyond its row (SocketExtra in connitem.h): the
// owner as the Process cell shows it, and why there is none.
#include "viewer/engine/connitem.h"

#include <string>

namespace kv {

// The Process cell: "name (pid)", with its container or service after it
// ("nginx (4242) [web-1]"), "-" when the owner cannot be read, empty while
// not looked up.
void AppendOwnerText(std::string& out, const SocketExtra& extra);
// Why the Process cell shows "-" ("Another user's process (uid 1001) holds this
// socket"); empty otherwise.
std::string OwnerReason(const SocketExtra& extra);

} // namespace kv
