#pragma once
// Portlume's resource numbers: commands, menus, dialogs, icons, strings and control
// ids. The numbers are the program's own and are used unchanged everywhere.
#include "common/window/stdcommands.h"

namespace kv::viewer {

// The numbers shared with the other program (ID_EDIT_COPY, ID_APP_EXIT, IDOK, ...).
using namespace kv::stdids;

// Frame resources: IDR_MAINFRAME (menu, accelerator table, icon and title string
// 128) and the about box IDD_ABOUTBOX are shared.
inline constexpr int IDR_CONTEXT = 132; // context menu of a row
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
inline constexpr int ID_FILTER = 32791;     // focus the filter box
inline constexpr int ID_MARKS_HELP = 32792; // what the mark icons mean
// Added beside the described commands.
inline constexpr int ID_IPV6 = 32793;
inline constexpr int ID_CONNECT = 32820;   // another host's tables over SNMP
inline constexpr int ID_NAMESPACE = 32821; // another network namespace's tables
// Connection > Close: the selected TCP connections closed.
inline constexpr int ID_CLOSE_CONNECTION = 32831;
inline constexpr int ID_HISTORY = 32832; // the connection history: search it, keep the window's changes
// The Process column, and the optional figure columns of View > Columns (one id per
// column, from COL_RTT on, the owner columns last).
inline constexpr int ID_PROCESSES = 32794;
inline constexpr int ID_COLUMN_FIRST = 32795;
// The details pane with the selected connection's rate chart (View > Columns).
inline constexpr int ID_RATE_CHART = 32830;

// Status bar indicator and pane ids.
inline constexpr int ID_INDICATOR_RUN = 59143;

// Strings that are not command prompts.
inline constexpr int IDS_WINSOCK_FAILED = 104;
inline constexpr int IDS_APP_TITLE = AFX_IDS_APP_TITLE; // application name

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

} // namespace kv::viewer
