#pragma once
// Brings a main window back to the rectangle it had when it was last closed: the
// window's normal rectangle (not minimised, not maximised) is kept as the text
// "left,top,right,bottom" under section "Window" of the program's settings store.
// Only the rectangle is kept, never the show state.
#include <string>

class QWidget;

namespace kv {

class SettingsStore;

// Called when the window closes. Writes the normal rectangle (client-area
// coordinates, right and bottom exclusive) under entry; false, with nothing written,
// when window is not a top-level window.
bool SavePlacement(SettingsStore& store, const std::string& entry, const QWidget* window);

// Called before the window is first shown. Reads "%d,%d,%d,%d" (blanks before a
// number are skipped, anything after the fourth number is ignored) and moves the
// window there, unchecked against the screens. A missing, empty or malformed value
// (fewer than four numbers, or a number beyond the int range) leaves the window as it
// is and gives false.
bool RestorePlacement(const SettingsStore& store, const std::string& entry, QWidget* window);

} // namespace kv
