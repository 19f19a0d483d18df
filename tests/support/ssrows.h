#pragma once
// The kernel's socket tables as ss lists them, for comparing with Portlume's output.
#include "tests/support/testmain.h"

#include <set>
#include <string>

namespace kvtest {

// ss's listing of a namespace in Portlume's numeric --once form, of the families
// given ("4", "6" or "46"): "TCP 127.0.0.1:5000 127.0.0.1:41000 ESTABLISHED",
// "UDP 0.0.0.0:53", "TCP [::1]:5000 [::]:0 LISTEN".
std::set<std::string> SsRows(const NetNamespace& ns, const std::string& families = "4");

} // namespace kvtest
