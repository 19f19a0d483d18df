#pragma once
// The status bar shows the prompt of every highlighted menu item, enabled or not,
// and "Ready" again once the menu closes. Qt's menus give a disabled item no
// prompt, send a pop-up menu's prompts to the menu itself (a window of its own, so
// they never reach the status bar), and leave the last prompt standing when a menu
// is closed with Esc.
class QMenu;

namespace kv {

// Watches the menu: whenever the mouse or the keyboard highlights one of its items,
// the item's status tip goes to the window the menu belongs to as a status tip
// event, and an empty one when the menu hides.
void ShowMenuPrompts(QMenu* menu);

} // namespace kv
