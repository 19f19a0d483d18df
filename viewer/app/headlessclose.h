#pragma once
// portlume --close FILTER [--yes]: one reading of this machine's tables, the TCP
// sockets the filter matches listed, or with yes closed one by one (ConnCloser),
// each closed one said as the change log says it ("x TCP a:p b:q closed by the
// user") and each refusal with its reason on standard error.
#include <string>

namespace kv {

// The exit status: 0 when every matched socket was closed; 1 when none matched,
// when yes is false (nothing is closed) or when one was not closed.
int RunClose(const std::string& filter, bool yes);

} // namespace kv
