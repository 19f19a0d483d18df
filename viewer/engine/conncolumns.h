#pragma once
// The columns of the connection list, each described once: its title, its default
// width, its alignment, how its cell reads, and its part in the row text. The
// window's header, model, drawing and copy, the --once listing and the change log
// all read this table.
#include "viewer/engine/connitem.h"

#include <array>
#include <string>

namespace kv {

enum ConnColumnId {
    COL_PROTO,
    COL_LOCAL,
    COL_LOCAL_PORT,
    COL_REMOTE,
    COL_REMOTE_PORT,
    COL_STATE,
    // Beside the row: shown when switched on, never part of the row text.
    COL_PROCESS,
    COL_RTT,
    COL_RTT_VAR,
    COL_RETRANS,
    COL_SENT,
    COL_RECEIVED,
    COL_SEND_RATE, // bytes per second between the last two readings
    COL_RECEIVE_RATE,
    // The peer's owner from the AS and country databases; empty without them.
    COL_PEER_AS,
    COL_COUNTRY,
    kConnColumns
};

struct ConnColumn {
    const char* title;
    int width;       // default width in pixels
    bool alignRight; // numbers and services line up on the right
    bool tcpOnly;    // empty for a UDP row, and no part of its row text
    char joiner;     // what stands before the cell in the row text ('\0': nothing)
    // An address cell: in the row text a numeric IPv6 address stands in brackets
    // ("[::1]:7010"), so the port after it reads apart; a name or "*" does not.
    bool bracketsV6;
    // The cell's text for a record appended to out; resolve is the Resolve setting.
    void (*append)(std::string& out, bool resolve, const CConnItem& item);
    bool extra = false; // shown only when switched on; not in the row text
};

// The first column that is not part of the row text.
inline constexpr int kRowTextColumns = COL_PROCESS;

const std::array<ConnColumn, kConnColumns>& ConnColumns();

// A cell's text: a pure function of the record and the Resolve setting. Empty for
// a column outside the table.
void AppendCellText(std::string& out, bool resolve, const CConnItem& item, int column);
std::string CellText(bool resolve, const CConnItem& item, int column);

// The row text, the cells joined in column order: "TCP l:p r:p STATE" or
// "UDP l:p"; an IPv6 address as "[address]:port". The clipboard and the --once listing give it a line each; numeric, it
// is the row's part of a change-log line.
void AppendRowText(std::string& out, bool resolve, const CConnItem& item);
std::string RowText(bool resolve, const CConnItem& item);
// The clipboard line of a record, also a line of the --once listing: the row text
// and a line end.
void AppendCopyLine(std::string& out, bool resolve, const CConnItem& item);
std::string CopyLine(bool resolve, const CConnItem& item);

// The tool tip of the owner cells: the peer's AS with its name, the network the AS
// database files it under and the country's name ("AS64512 Example Net\nNetwork
// 192.0.2.0/24\nCountry Nowhere (ZZ)"); empty when neither database knows it.
std::string PeerOwnerTip(const CConnItem& item);

// The change character of a record's log line: '+' new, '*' changed, '-' vanished;
// an unmarked record gets ' ' in a refresh cycle and no line ('\0') otherwise.
char ChangeMark(const CConnItem& item, bool refresh);
// A change line's text after its time stamp: the mark, a blank and the numeric row
// text ("+ TCP 10.0.0.5:1042 10.0.0.1:80 ESTABLISHED").
void AppendChangeText(std::string& out, char mark, const CConnItem& item);

} // namespace kv
