#pragma once
// Hoplark's window lives in a module of its own, loaded only when the program opens a
// window: --report, --help and --version never load (and never resolve the symbols
// of) the window libraries. No Qt here: the program includes this without them.
// Found and run by RunWindowModule (common/platform/moduleloader.h).

namespace kv {

inline constexpr const char* kTracerWindowModuleName = "libhoplark-window.so";
inline constexpr const char* kTracerWindowEntryName = "kv_hoplark_window_main";

} // namespace kv
