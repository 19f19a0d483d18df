#pragma once
// The window program lives in a module of its own, loaded only when Portlume opens a
// window: the headless modes never load (and never resolve the symbols of) the
// window libraries, which would cost more than a whole reading of the tables.
// No Qt here: the program includes this without the window libraries. Found and
// run by RunWindowModule (common/platform/moduleloader.h).

namespace kv {

inline constexpr const char* kWindowModuleName = "libportlume-window.so";
inline constexpr const char* kWindowEntryName = "kv_portlume_window_main";

} // namespace kv
