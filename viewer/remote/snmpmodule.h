#pragma once
// The SNMP reader of another host's tables lives in a module of its own
// (libportlume-snmp.so, beside the window module), loaded the first time a host is
// read: a program that reads only this computer never loads net-snmp nor the TLS
// libraries it brings. The module is built from the same tree as the program, so the
// reader it makes is used as the program's own RemoteTableSource.
#include "viewer/engine/tablesource.h"
#include "viewer/remote/snmptarget.h"

#include <memory>
#include <string>

namespace kv {

inline constexpr const char* kSnmpModuleName = "libportlume-snmp.so";
inline constexpr const char* kSnmpEntryName = "kv_portlume_snmp_source";
// The module's entry: a new reader of target (SnmpTableSource, which takes the target
// and its secrets over) whose readings also end when stopFd becomes readable (-1:
// none); the caller owns it.
using SnmpSourceEntryFn = RemoteTableSource* (*)(SnmpTarget* target, int stopFd);

// A reader of target from the module, found beside the program or in the installed
// library folder and kept loaded until the process ends. Null when the module cannot
// be loaded, with why: "cannot load the SNMP module libportlume-snmp.so:" and each
// path tried with the reason.
std::unique_ptr<RemoteTableSource> OpenSnmpSource(SnmpTarget target, int stopFd, std::string& why);

} // namespace kv
