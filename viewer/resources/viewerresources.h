#pragma once
// Portlume's resources as data: the string table, menus 128 and 132, accelerator
// table 128, toolbar 128, and the icons (mark images, application icon, toolbar
// pictures).
#include "viewer/resources/viewerids.h"

#include <QIcon>
#include <QImage>
#include <QKeyCombination>
#include <QString>

#include <span>

namespace kv::viewer {

// The string-table entry of id, or an empty text when there is none. Command prompts
// hold the status text and the tool tip separated by a line break.
QString ResourceString(int id);
// Part of a command prompt before the line break (status text) and after it (tool tip).
QString PromptStatus(int id);
QString PromptTip(int id);

// One item of a popup menu; id 0 is a separator.
struct MenuItem {
    int id;
    const char* text;
};
struct MenuPopup {
    const char* title;
    std::span<const MenuItem> items;
};
// Menu 128: the popups "&View", "&Option", "Ho&st", "&Connection" and "&Help".
std::span<const MenuPopup> MainMenu();
// Menu 132, its first sub-menu: Trace, Ping, separator, Copy.
std::span<const MenuItem> ContextMenu();

// Accelerator table 128.
struct AcceleratorKey {
    QKeyCombination key;
    int id;
};
std::span<const AcceleratorKey> MainAccelerators();

// Toolbar 128, in button order; id 0 is a separator.
std::span<const int> ToolbarButtons();

// Icons. Mark images are 16 x 16 with index = mark (0 none, 1 new, 2 state, 3 deleted);
// any other index gives image 0.
const QImage& MarkImage(int mark);
QIcon AppIcon();
QIcon ToolbarIcon(int id);

} // namespace kv::viewer
