#pragma once
// Which kernel the socket tables are read from: the running one, or recorded tables
// the environment names, so the whole program can be run over a fixed table
// without privileges (the end-to-end tests do):
//   PORTLUME_DIAG_FILE       a recorded sock_diag exchange (diagreplay.h) that answers
//                            every dump and single-socket lookup in place of the kernel
//   PORTLUME_PROC_NET_TCP    a copy of /proc/net/tcp read in its place; likewise
//   PORTLUME_PROC_NET_UDP, PORTLUME_PROC_NET_TCP6 and PORTLUME_PROC_NET_UDP6
// While any of them is set the running kernel is not asked at all: a /proc table
// not named is not read, and without a recorded dump there is no sock_diag.
#include <string>

namespace kv {

enum class ProcNetTable { Tcp, Udp, Tcp6, Udp6 };

// Any of the variables above is set (and not empty).
bool RecordedTablesNamed();
// The file of PORTLUME_DIAG_FILE; empty when it is not set.
std::string RecordedDiagFile();
// Where a /proc/net table is read: /proc/net/tcp (udp, tcp6, udp6), the file its
// variable names, or nothing (empty) under recorded tables that leave it out.
std::string ProcNetPath(ProcNetTable table);

} // namespace kv
