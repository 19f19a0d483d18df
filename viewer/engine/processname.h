#pragma once
// A process's name as every text of Portlume shows it: /proc/PID/comm, which the
// process sets itself (prctl, the name of the file it runs), read whole and with
// its non-printable bytes escaped (PrintableText).
#include <string>

namespace kv {

// Empty when the process is gone or its name cannot be read.
std::string ProcessName(const std::string& procRoot, int pid);

} // namespace kv
