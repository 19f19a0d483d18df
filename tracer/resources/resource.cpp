/*
 * Keeps the menus, keys and texts as constant tables and hands them out by reference, so nothing
 * is built or freed at run time. Menu rows, accelerators and strings are tied together only by the
 * command id: a new command needs its row in each table where it should appear. Texts are found by
 * scanning the string table, and the status prompt is cut out of the same text. The icons are
 * separate: they must be registered once before a path to them is opened.
 */
#include "tracer/resources/resource.h"

#include <QtGlobal>

#include <array>

// Stays outside the namespace because Q_INIT_RESOURCE declares a function that has to be found at
// global scope; inside kv::tracer it would name one that does not exist.
static void InitTracerQrc() { Q_INIT_RESOURCE(tracer); }

namespace kv::tracer {

namespace {

// A flat list: the rows after a popup title belong to it until the next title, so order decides
// the place. The part after a tab is only text; the key itself comes from kAccelerators, so change
// both together. "&Stop\tESC" matches the Key_Escape entry, while Alt+S also sends ID_STOP without
// being named here.
constexpr MenuEntry kMainMenu[] = {
    {true, "&Command", 0},
    {false, "&Trace\tAlt-T", ID_TRACE},
    {false, "&Ping\tAlt-P", ID_PING},
    {false, "&Watch\tAlt-W", ID_WATCH},
    {false, nullptr, 0},
    {false, "&Stop\tESC", ID_STOP},
    {false, nullptr, 0},
    {false, "&Option\tAlt-O", ID_OPTION},
    {false, "Prefer IPv&6", ID_PREFER_IPV6},
    {false, nullptr, 0},
    {false, "E&xit\tAlt-X", ID_APP_EXIT},
    {true, "&Edit", 0},
    {false, "&Copy\tCtrl+C", ID_EDIT_COPY},
    {false, "Select &all\tCtrl-A", ID_EDIT_SELECT_ALL},
    {false, "&Paste\tCtrl-V", ID_EDIT_PASTE},
    {false, nullptr, 0},
    {false, "Copy &format\tAlt-F", ID_COPYFORMAT},
    {true, "&View", 0},
    {false, "&Status bar", ID_VIEW_STATUS_BAR},
    {false, "P&recise times", ID_VIEW_PRECISE},
    {false, "Round-trip &chart", ID_VIEW_CHART},
    {false, nullptr, 0},
    {false, "&MPLS column", ID_VIEW_MPLS},
    {false, "&Back column", ID_VIEW_BACK},
    {false, "M&TU column", ID_VIEW_MTU},
    {true, "&Help", 0},
    {false, "&About...", ID_APP_ABOUT},
};

constexpr MenuEntry kPopupMenu[] = {
    {true, "POPUP", 0},
    {false, "&Copy", ID_EDIT_COPY},
};

// Ctrl+X, Ctrl+Z, F6 and Shift+F6 send commands nobody serves: the keys are consumed.
const AccelEntry kAccelerators[] = {
    {QKeyCombination(Qt::AltModifier, Qt::Key_T), ID_TRACE},
    {QKeyCombination(Qt::AltModifier, Qt::Key_P), ID_PING},
    {QKeyCombination(Qt::AltModifier, Qt::Key_W), ID_WATCH},
    {QKeyCombination(Qt::AltModifier, Qt::Key_S), ID_STOP},
    {QKeyCombination(Qt::NoModifier, Qt::Key_Escape), ID_STOP},
    {QKeyCombination(Qt::AltModifier, Qt::Key_O), ID_OPTION},
    {QKeyCombination(Qt::AltModifier, Qt::Key_F), ID_COPYFORMAT},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_C), ID_EDIT_COPY},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_Insert), ID_EDIT_COPY},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_A), ID_EDIT_SELECT_ALL},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_V), ID_EDIT_PASTE},
    {QKeyCombination(Qt::ShiftModifier, Qt::Key_Insert), ID_EDIT_PASTE},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_X), ID_EDIT_CUT},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_Z), ID_EDIT_UNDO},
    {QKeyCombination(Qt::NoModifier, Qt::Key_F6), ID_NEXT_PANE},
    {QKeyCombination(Qt::ShiftModifier, Qt::Key_F6), ID_PREV_PANE},
};

struct StringEntry {
    int id;
    std::string_view text;
};

// Ids must stay unique, as the first match wins. A text without a line break, such as "TRACE", is
// its own prompt.
constexpr StringEntry kStrings[] = {
    {AFX_IDS_APP_TITLE, "Hoplark"},
    {AFX_IDS_IDLEMESSAGE, "Ready"},
    {ID_INDICATOR_STATE, "TRACE"},
    {ID_TRACE, "Traceroute\nTraceroute"},
    {ID_PING, "Ping\nPing"},
    {ID_WATCH, "Trace, then keep probing every hop once a round until Stop\nWatch"},
    {ID_STOP, "Stop\nStop"},
    {ID_OPTION, "Option\nOption"},
    {ID_COPYFORMAT, "Edit copy format to clipboard\nCopy format"},
    {ID_EDIT_COPY, "Copy selected lilnes\nCopy"},
    {ID_EDIT_PASTE, "Paste address from Clipboard\nPaste"},
    {ID_EDIT_SELECT_ALL, "Select all\nSelect all"},
    {ID_APP_ABOUT, "About this program\nAbout"},
    {ID_APP_EXIT, "Exit program\nExit"},
    {ID_VIEW_STATUS_BAR, "Show/Hide Status bar\nStatus bar"},
    {ID_PREFER_IPV6, "Trace and ping a name over IPv6 when it has an IPv6 address\nPrefer IPv6"},
    {ID_VIEW_PRECISE, "Show times in milliseconds with decimals, and the jitter\nPrecise times"},
    {ID_VIEW_CHART, "Show the selected hop's round-trip times as a chart under the list\nRound-trip chart"},
    {ID_VIEW_MPLS, "Show the MPLS labels the routers received the probes with\nMPLS column"},
    {ID_VIEW_BACK, "Show how many hops each answer came back over, from its TTL\nBack column"},
    {ID_VIEW_MTU, "Show the path MTU up to each hop, when traces probe it\nMTU column"},
};

} // namespace

std::span<const MenuEntry> MainMenu() { return kMainMenu; }
std::span<const MenuEntry> PopupMenu() { return kPopupMenu; }
std::span<const AccelEntry> Accelerators() { return kAccelerators; }

// The view points at a literal and stays valid for the whole run. An unknown id gives an empty
// view whose data() is null.
std::string_view String(int id)
{
    for (const StringEntry& s : kStrings)
        if (s.id == id)
            return s.text;
    return {};
}

// Without a line break find gives npos and the whole text is returned. The view is not terminated
// at its end: for ID_PING it has size 4, but data() runs on into "\nPing", so pass the size along.
std::string_view Prompt(int id)
{
    const std::string_view s = String(id);
    return s.substr(0, s.find('\n'));
}

void InitResources()
{
    // A static local is initialized once, so later calls register nothing again; the comma
    // expression only supplies a value to store.
    static const bool done = (InitTracerQrc(), true);
    (void)done;
}

} // namespace kv::tracer
