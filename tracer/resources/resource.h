#pragma once
// Hoplark's resource numbers (menus, dialogs, controls, commands, strings) and the
// tables built from them: the main menu, the accelerator table, the context menu and
// the string table of command prompts.
#include "common/window/stdcommands.h"

#include <QKeyCombination>

#include <span>
#include <string_view>

namespace kv::tracer {

// The numbers shared with the other program (ID_EDIT_COPY, ID_APP_EXIT, IDOK, ...).
using namespace kv::stdids;

// Menus: the popup (IDR_MAINFRAME, the main menu, accelerator table and icon, is shared).
inline constexpr int IDR_POPUP = 132;

// Dialogs and the destination bar template (IDD_ABOUTBOX is shared).
inline constexpr int IDD_DESTBAR = 128;
inline constexpr int IDD_OPTION = 130;
inline constexpr int IDD_COPYFORMAT = 131;

// Controls.
inline constexpr int IDC_DESTINATION = 1000;
inline constexpr int IDC_PACKETSIZE = 1004;
inline constexpr int IDC_PROBES = 1005;
inline constexpr int IDC_TIMEOUT = 1006;
inline constexpr int IDC_MAXTTL = 1007;
inline constexpr int IDC_FORMAT = 1005;  // Copy Format dialog
inline constexpr int IDC_DEFAULT = 1006; // Copy Format dialog

// The Option dialog's field below the four described ones: the hops probed at once.
inline constexpr int IDC_PARALLEL = 1011;
// Below it: the probes' protocol (a choice) and their destination port.
inline constexpr int IDC_PROTOCOL = 1012;
inline constexpr int IDC_PORT = 1013;
// And the flows each hop is probed with.
inline constexpr int IDC_FLOWS = 1014;
// And whether traces probe the path MTU (a check box).
inline constexpr int IDC_PATHMTU = 1015;
// And the probes' TOS byte (IPv6: traffic class).
inline constexpr int IDC_TOS = 1016;

// Commands.
inline constexpr int ID_TRACE = 32771;
inline constexpr int ID_PING = 32772;
inline constexpr int ID_STOP = 32773;
inline constexpr int ID_OPTION = 32774;
inline constexpr int ID_COPYFORMAT = 32776;
inline constexpr int ID_VIEW_PRECISE = 32781;
inline constexpr int ID_PREFER_IPV6 = 32782;
inline constexpr int ID_WATCH = 32785;
inline constexpr int ID_VIEW_CHART = 32786;
inline constexpr int ID_VIEW_MPLS = 32790;
inline constexpr int ID_VIEW_BACK = 32791;
inline constexpr int ID_VIEW_MTU = 32792;
inline constexpr int ID_INDICATOR_STATE = 59143;
// Commands of the destination bar: Enter (default button) and the cancel key.
inline constexpr int ID_BAR_DEFAULT = IDOK;
inline constexpr int ID_BAR_CANCEL = IDCANCEL;

// Child window ids.
inline constexpr int AFX_IDW_DIALOGBAR = 59397;
inline constexpr int AFX_IDW_STATUS_BAR = 59393;

// One entry of a menu: a popup title starts a popup; a separator has command 0 and
// no text.
struct MenuEntry {
    bool popup;
    const char* text;
    int command;
};

// Menu 128 in order.
std::span<const MenuEntry> MainMenu();
// Menu 132: its one popup "POPUP" with "&Copy".
std::span<const MenuEntry> PopupMenu();

// Accelerator table 128: key with modifiers, and the command it sends.
struct AccelEntry {
    QKeyCombination key;
    int command;
};
std::span<const AccelEntry> Accelerators();

// The string table: for a command, "prompt\nshort name"; for other ids their text.
// Empty when the id has no string.
std::string_view String(int id);
// The part of a command's string before the line break (the status prompt).
std::string_view Prompt(int id);

// Registers the compiled-in icons (":/tracer/icon128.png"); call once before use.
void InitResources();
inline constexpr const char* kIcon128 = ":/tracer/icon128.png";

} // namespace kv::tracer
