#pragma once
// Portlume's resource numbers: commands, menus, dialogs, icons, strings and control
// ids. The numbers are the program's own and are used unchanged everywhere.

namespace kv::viewer {

// Frame resources (menu 128, accelerator table 128, icon 128, title string 128).
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDR_CONTEXT = 132;     // context menu of a row
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_OPTION = 131;

// Mark icons; the image index of a row equals its mark.
inline constexpr int IDI_MARK_NONE = 133;
inline constexpr int IDI_MARK_NEW = 130;
inline constexpr int IDI_MARK_STATE = 131;
inline constexpr int IDI_MARK_DELETED = 132;

// Commands.
inline constexpr int ID_UPDATE = 32771;
inline constexpr int ID_NUMERIC = 32772;
inline constexpr int ID_ALLPORTS = 32773;
inline constexpr int ID_TCP = 32774;
inline constexpr int ID_UDP = 32775;
inline constexpr int ID_RUN = 32777;
inline constexpr int ID_OPTIONS = 32784;
inline constexpr int ID_LOGGING = 32785;
inline constexpr int ID_TRACE = 32788;
inline constexpr int ID_PING = 32789;
inline constexpr int ID_UNSELECT = 32790;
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

// Status bar indicator and pane ids.
inline constexpr int ID_INDICATOR_RUN = 59143;
inline constexpr int AFX_IDW_PANE_FIRST = 59648;

// Strings that are not command prompts.
inline constexpr int IDS_WINSOCK_FAILED = 104;
inline constexpr int IDS_APP_TITLE = 57344;   // application name
inline constexpr int AFX_IDS_IDLEMESSAGE = 57345;

// Controls of the options dialog (131).
inline constexpr int IDC_SEC_NEW = 1000;
inline constexpr int IDC_SEC_STA = 1001;
inline constexpr int IDC_SEC_DEL = 1002;
inline constexpr int IDC_SEC_TIMER = 1003;
inline constexpr int IDC_LOGFILE = 1004;
inline constexpr int IDC_LOGFILE_BROWSE = 1005;
inline constexpr int IDC_TRACE_PATH = 1006;
inline constexpr int IDC_TRACE_BROWSE = 1007;
inline constexpr int IDC_TRACE_PARM = 1008;
inline constexpr int IDC_PING_PATH = 1009;
inline constexpr int IDC_PING_BROWSE = 1010;
inline constexpr int IDC_PING_PARM = 1011;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The completion message of the view's name resolver (WM_APP + 101).
inline constexpr int WM_NAME_RESOLVED = 0x8000 + 101;

} // namespace kv::viewer
