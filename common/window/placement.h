#pragma once
// Brings a main window back to the rectangle it had when it was last closed: the
// window's normal rectangle (not minimised, not maximised) is kept as the text
// "left,top,right,bottom" under section "Window" of the program's settings store.
// Beside it, section "WindowState" keeps whether the window was maximised
// ("<entry>Maximized", 0 or 1), and a window comes back maximised when it was. A
// rectangle that lies off every screen (a screen since removed or made smaller) is
// brought onto the nearest one.
#include <QList>
#include <QRect>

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
// window there, or onto the nearest screen when it would be off every screen. A
// missing, empty or malformed value (fewer than four numbers, or a number beyond the
// int range) leaves the window as it is and gives false. A window stored maximised
// is maximised when shown.
bool RestorePlacement(const SettingsStore& store, const std::string& entry, QWidget* window);

// The rectangle a window is given on screens with these available areas: r itself
// while at least a corner of 32 x 32 pixels (or the whole window, when smaller) lies
// on a screen; otherwise r moved onto the nearest screen, and shrunk only where it
// is larger than that screen. An empty r or no screens: r.
QRect OntoScreens(const QRect& r, const QList<QRect>& screens);

} // namespace kv
