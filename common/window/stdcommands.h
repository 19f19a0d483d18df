#pragma once
// The command, window and string numbers both programs share: the standard edit,
// application and pane commands, the dialog buttons, the main frame's resources and
// the about box, the view's pane id and the idle prompt. Each program's resource header brings these into its own
// namespace.

namespace kv::stdids {

// Dialog buttons.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The main frame's menu, accelerator table, icon and title (IDR_MAINFRAME), and the
// about box.
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDD_ABOUTBOX = 100;

// Commands.
inline constexpr int ID_EDIT_COPY = 57634;
inline constexpr int ID_EDIT_CUT = 57635;
inline constexpr int ID_EDIT_PASTE = 57637;
inline constexpr int ID_EDIT_SELECT_ALL = 57642;
inline constexpr int ID_EDIT_UNDO = 57643;
inline constexpr int ID_APP_ABOUT = 57664;
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int ID_NEXT_PANE = 57680;
inline constexpr int ID_PREV_PANE = 57681;
inline constexpr int ID_VIEW_TOOLBAR = 59392;
inline constexpr int ID_VIEW_STATUS_BAR = 59393;

// The main view's child window id.
inline constexpr int AFX_IDW_PANE_FIRST = 59648;

// Strings.
inline constexpr int AFX_IDS_APP_TITLE = 57344;
inline constexpr int AFX_IDS_IDLEMESSAGE = 57345;

} // namespace kv::stdids
