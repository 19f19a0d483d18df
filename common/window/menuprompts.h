#pragma once
// The status bar shows the prompt of every highlighted menu item, enabled or not
// (Qt's menus give a disabled item no prompt, so pane 0 would fall back to "Ready").
class QMenu;

namespace kv {

// Watches the menu: whenever the mouse or the keyboard highlights one of its
// disabled items, the item's status tip goes to the window the menu belongs to as
// a status tip event, as an enabled item's does.
void ShowPromptsOfDisabledItems(QMenu* menu);

} // namespace kv
