/*
 * Holds the viewer's texts, menus, keys and toolbar layout as constant tables, and supplies its
 * pictures. The command id ties the tables together: one id finds its menu entry, its shortcut,
 * its prompt and its drawn button, so a new command usually needs an entry in several of them.
 * Prompts pack a status bar text and a tooltip into one string, which is split on request. Mark
 * and application icons are read from embedded PNG files, whose data must be registered first,
 * while toolbar pictures are painted in code.
 */
#include "viewer/resources/viewerresources.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>
#include <map>

// The resource file sits in a static library: make sure its data is linked and
// registered before the first image is read.
static void InitViewerResources()
{
    // The static initialiser runs once however many callers there are. The function stands outside
    // the namespaces because Q_INIT_RESOURCE declares an external function and cannot be used
    // inside one.
    static const bool done = [] {
        Q_INIT_RESOURCE(viewer);
        return true;
    }();
    (void)done;
}

namespace kv::viewer {

namespace {

// A command's text is its status bar prompt, a newline, then its tooltip; PromptStatus and
// PromptTip rely on that order. The entries built on ID_COLUMN_FIRST follow the order of the
// optional columns, so inserting a column shifts the offsets after it. An id listed twice would
// keep one text without any error, as a map holds one value per key.
const std::map<int, const char*>& StringTable()
{
    static const std::map<int, const char*> table = {
        {IDS_WINSOCK_FAILED, "Winsock initialize failed"},
        {IDR_MAINFRAME, "Portlume"},
        {IDS_APP_TITLE, "Portlume"},
        {AFX_IDS_IDLEMESSAGE, "Ready"},
        {ID_INDICATOR_RUN, "Run"},
        {ID_UPDATE, "Update\nUpdate"},
        {ID_RUN, "Continuous update\nContinous update"},
        {ID_TCP, "Show TCP ports\nTCP"},
        {ID_UDP, "Show UDP ports\nUDP"},
        {ID_IPV6, "Show IPv6 sockets too\nIPv6"},
        {ID_NUMERIC, "Numeric address, do not resolve.\nNumeric"},
        {ID_ALLPORTS, "Show listen port also.\nAll ports"},
        {ID_OPTIONS, "Other options\nOther options"},
        {ID_LOGGING, "Log to file\nLogging"},
        {ID_HISTORY, "Search the connection history, and keep this window's changes in it\nHistory"},
        {ID_CONNECT, "Show the connections of another host, read from its SNMP agent\nConnect to"},
        {ID_NAMESPACE, "Show the connections of another network namespace of this computer\nNamespace"},
        {ID_EDIT_COPY, "Copy selected items to clipboard\nCopy"},
        {ID_EDIT_SELECT_ALL, "Select all items\nSelect all"},
        {ID_UNSELECT, "Unselect all\nUnselect"},
        {ID_FILTER, "Show only the rows that match a filter\nFilter"},
        {ID_MARKS_HELP, "What the mark icons mean\nMarks"},
        {ID_PROCESSES, "Show the process that holds each socket\nProcesses"},
        {ID_COLUMN_FIRST + 0, "Show the smoothed round-trip time in milliseconds\nRTT"},
        {ID_COLUMN_FIRST + 1, "Show the variation of the round-trip time in milliseconds\nRTT variation"},
        {ID_COLUMN_FIRST + 2, "Show the segments retransmitted\nRetransmissions"},
        {ID_COLUMN_FIRST + 3, "Show the bytes sent\nBytes sent"},
        {ID_COLUMN_FIRST + 4, "Show the bytes received\nBytes received"},
        {ID_COLUMN_FIRST + 5, "Show the bytes sent and acknowledged per second since the last reading\nSend rate"},
        {ID_COLUMN_FIRST + 6, "Show the bytes received per second since the last reading\nReceive rate"},
        {ID_RATE_CHART, "Show the selected connection's rates over its last readings in a pane\nRate chart"},
        {ID_CLOSE_CONNECTION, "Close the selected TCP connections\nClose"},
        {ID_COLUMN_FIRST + 7, "Show the autonomous system of the peer, from the AS database\nPeer AS"},
        {ID_COLUMN_FIRST + 8, "Show the country of the peer, from the country database\nCountry"},
        {ID_TRACE, "Trace the route to the remote address\nTrace"},
        {ID_PING, "Ping the remote address\nPing"},
        {ID_APP_ABOUT, "About this program\nVersion"},
        {ID_APP_EXIT, "Exit program\nExit"},
        {ID_VIEW_TOOLBAR, "Show/Hide Tool bar\nTool bar"},
        {ID_VIEW_STATUS_BAR, "Show/Hide Status bar\nStatus bar"},
    };
    return table;
}

// An entry with id 0 and no text parts two groups. The text after a tab names the shortcut for the
// reader; the key itself is bound in kAccelerators, so a change of key has to be made in both
// tables.
constexpr MenuItem kViewMenu[] = {
    {ID_UPDATE, "&Update\tEnter"},
    {ID_RUN, "&Run (Continuous update)\tR"},
    {0, nullptr},
    {ID_LOGGING, "&Logging"},
    {ID_HISTORY, "&History..."},
    {0, nullptr},
    {ID_EDIT_COPY, "&Copy\tCtrl+C"},
    {ID_EDIT_SELECT_ALL, "Select &All\tCtrl+A"},
    {ID_UNSELECT, "U&nselect\tESC"},
    {ID_FILTER, "&Filter\tCtrl+F"},
    {0, nullptr},
    {ID_VIEW_TOOLBAR, "&Tool bar"},
    {ID_VIEW_STATUS_BAR, "&Status bar"},
    {0, nullptr},
    {ID_APP_EXIT, "E&xit\tAlt+X"},
};
constexpr MenuItem kOptionMenu[] = {
    {ID_TCP, "&Tcp connections\tT"},
    {ID_UDP, "&Udp connections\tU"},
    {ID_IPV6, "IPv&6 sockets\t6"},
    {ID_NUMERIC, "&Numeric address\tN"},
    {ID_ALLPORTS, "&All ports\tL"},
    {ID_PROCESSES, "&Processes\tP"},
    {0, nullptr},
    {ID_OPTIONS, "&Other options..\tO"},
};
// Where the rows come from: this computer or another host.
constexpr MenuItem kHostMenu[] = {
    {ID_CONNECT, "&Connect to...\tCtrl+K"},
    {ID_NAMESPACE, "&Namespace...\tCtrl+J"},
};
constexpr MenuItem kConnectionMenu[] = {
    {ID_CLOSE_CONNECTION, "&Close...\tDel"},
};
constexpr MenuItem kHelpMenu[] = {
    {ID_APP_ABOUT, "&About.."},
    {ID_MARKS_HELP, "&Marks.."},
};
constexpr MenuPopup kMainMenu[] = {
    {"&View", kViewMenu}, {"&Option", kOptionMenu}, {"Ho&st", kHostMenu}, {"&Connection", kConnectionMenu},
    {"&Help", kHelpMenu},
};
// Trace and Ping are offered here and have no entry in the main menu, the toolbar or the
// accelerators.
constexpr MenuItem kContextMenu[] = {
    {ID_TRACE, "&Trace"},
    {ID_PING, "&Ping"},
    {0, nullptr},
    {ID_EDIT_COPY, "&Copy"},
};

// Several keys may share a command, as Ctrl+C and Ctrl+Insert do, but a key with its modifiers
// appears once. Modifiers matter: Delete alone closes connections, while Shift+Delete is the cut
// command.
const AcceleratorKey kAccelerators[] = {
    {QKeyCombination(Qt::Key_Return), ID_UPDATE},
    {QKeyCombination(Qt::Key_Enter), ID_UPDATE}, // keypad Enter
    {QKeyCombination(Qt::Key_R), ID_RUN},
    {QKeyCombination(Qt::Key_T), ID_TCP},
    {QKeyCombination(Qt::Key_U), ID_UDP},
    {QKeyCombination(Qt::Key_6), ID_IPV6},
    {QKeyCombination(Qt::Key_N), ID_NUMERIC},
    {QKeyCombination(Qt::Key_L), ID_ALLPORTS},
    {QKeyCombination(Qt::Key_O), ID_OPTIONS},
    {QKeyCombination(Qt::Key_P), ID_PROCESSES},
    {QKeyCombination(Qt::Key_Escape), ID_UNSELECT},
    {QKeyCombination(Qt::Key_Delete), ID_CLOSE_CONNECTION},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_A), ID_EDIT_SELECT_ALL},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_K), ID_CONNECT},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_J), ID_NAMESPACE},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_C), ID_EDIT_COPY},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_F), ID_FILTER},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_Insert), ID_EDIT_COPY},
    {QKeyCombination(Qt::AltModifier, Qt::Key_X), ID_APP_EXIT},
    // The standard editing and pane keys: nothing handles their commands, so the
    // keys are consumed and do nothing.
    {QKeyCombination(Qt::ControlModifier, Qt::Key_V), ID_EDIT_PASTE},
    {QKeyCombination(Qt::ShiftModifier, Qt::Key_Insert), ID_EDIT_PASTE},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_X), ID_EDIT_CUT},
    {QKeyCombination(Qt::ShiftModifier, Qt::Key_Delete), ID_EDIT_CUT},
    {QKeyCombination(Qt::ControlModifier, Qt::Key_Z), ID_EDIT_UNDO},
    {QKeyCombination(Qt::AltModifier, Qt::Key_Backspace), ID_EDIT_UNDO},
    {QKeyCombination(Qt::Key_F6), ID_NEXT_PANE},
    {QKeyCombination(Qt::ShiftModifier, Qt::Key_F6), ID_PREV_PANE},
};

// A 0 parts two groups of buttons. Any other id needs a case in DrawToolbarPicture, or its button
// gets a fully transparent picture, and a text in StringTable for its prompt and tooltip.
constexpr int kToolbar[] = {
    ID_UPDATE,          ID_RUN, 0,          ID_TCP, ID_UDP,     ID_ALLPORTS, ID_NUMERIC,   0, ID_EDIT_COPY,
    ID_EDIT_SELECT_ALL, 0,      ID_LOGGING, 0,      ID_OPTIONS, 0,           ID_APP_ABOUT,
};

// Toolbar pictures, drawn on a 16 x 16 grid.
const QColor kInk(0x33, 0x3b, 0x48);
// The same blue as the mark images and the icon's plus in genicons.cpp; those are stored as PNG
// files, so changing it here does not change them.
const QColor kAccent(0x1f, 0x4f, 0xd8);

// Leaves its font and pen set in the painter, so anything drawn afterwards must choose its own.
void DrawLetters(QPainter& p, const QString& text, const QColor& colour)
{
    QFont f = p.font();
    // Two or more characters get the small size so that "TCP" fits the 16 pixel width; a single
    // one, such as "?", can fill the height.
    f.setPixelSize(text.size() > 1 ? 8 : 13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(colour);
    p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, text);
}

// The white fill is opaque, so a page drawn later hides the part of an earlier one beneath it.
// Callers pass coordinates ending in .5, which puts the one pixel outline exactly on whole pixels
// and keeps antialiasing from blurring it.
void DrawPage(QPainter& p, const QRectF& r)
{
    p.setPen(QPen(kInk, 1));
    p.setBrush(Qt::white);
    p.drawRect(r);
}

// Paints on a transparent ground, so the toolbar's own colour shows around the shapes. Pen and
// brush carry over from one call to the next within a case, which makes the order of the steps
// matter. An id without a case returns the empty picture.
QPixmap DrawToolbarPicture(int id)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    switch (id) {
    case ID_UPDATE: {
        p.setPen(QPen(kAccent, 2, Qt::SolidLine, Qt::FlatCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This
        // one runs from 60 to 330 degrees and leaves the gap at the right; its start, near (10.75,
        // 3.2), lies under the arrow head.
        p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 270 * 16);
        QPainterPath head;
        head.moveTo(9.5, 0.5);
        head.lineTo(14.5, 3.5);
        head.lineTo(9.5, 7);
        head.closeSubpath();
        p.fillPath(head, kAccent);
        break;
    }
    case ID_RUN: {
        QPainterPath tri;
        tri.moveTo(4, 2);
        tri.lineTo(13, 8);
        tri.lineTo(4, 14);
        tri.closeSubpath();
        p.fillPath(tri, QColor(0x2e, 0x9d, 0x4a));
        break;
    }
    case ID_TCP: DrawLetters(p, "TCP", kInk); break;
    case ID_UDP: DrawLetters(p, "UDP", kInk); break;
    case ID_ALLPORTS: {
        // An ear: listening sockets.
        p.setPen(QPen(kInk, 1.6));
        // The arc begins at its rightmost point, (13, 7), where the line below starts, so the two
        // join into one outline.
        p.drawArc(QRectF(3, 1.5, 10, 11), 0, 200 * 16);
        p.drawLine(QPointF(13, 7), QPointF(9, 14));
        p.drawArc(QRectF(6, 4.5, 4, 4), 0, 180 * 16);
        break;
    }
    case ID_NUMERIC: DrawLetters(p, "12", kInk); break;
    case ID_EDIT_COPY:
        // The back page comes first, so the front one overlaps it.
        DrawPage(p, QRectF(1.5, 1.5, 8, 10));
        DrawPage(p, QRectF(6.5, 4.5, 8, 10));
        break;
    case ID_EDIT_SELECT_ALL:
        p.setPen(QPen(kInk, 1, Qt::DotLine));
        // No brush is set yet, so the dotted frame stays hollow around the three bars.
        p.drawRect(QRectF(1.5, 1.5, 13, 13));
        p.fillRect(QRectF(4, 4, 8, 2), kAccent);
        p.fillRect(QRectF(4, 7, 8, 2), kAccent);
        p.fillRect(QRectF(4, 10, 8, 2), kAccent);
        break;
    case ID_LOGGING:
        DrawPage(p, QRectF(2.5, 1.5, 11, 13));
        // DrawPage has left its own pen set, so the colour of the text lines is chosen after it.
        // They fall at 5.5, 8.5 and 11.5, inside the page.
        p.setPen(QPen(kAccent, 1));
        for (int y = 5; y <= 11; y += 3)
            p.drawLine(QPointF(4.5, y + 0.5), QPointF(11.5, y + 0.5));
        break;
    case ID_OPTIONS:
        // Sliders.
        p.setPen(QPen(kInk, 1));
        for (int y : {4, 8, 12})
            p.drawLine(QPointF(2, y + 0.5), QPointF(14, y + 0.5));
        p.setBrush(kAccent);
        p.setPen(Qt::NoPen);
        // Each knob is 5 high and centred on its track: the first spans 2 to 7, around the line at
        // 4.5. The knobs are drawn after the tracks to cover them.
        p.drawRect(QRectF(9, 2, 3, 5));
        p.drawRect(QRectF(4, 6, 3, 5));
        p.drawRect(QRectF(10, 10, 3, 5));
        break;
    case ID_APP_ABOUT:
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(QRectF(1, 1, 14, 14));
        // The outline was switched off for the disc; DrawLetters sets a pen again, without which
        // no text would appear.
        DrawLetters(p, "?", Qt::white);
        break;
    default: break;
    }
    return pm;
}

} // namespace

// An unknown id gives a null string, not an error, and the two prompt functions then return empty
// text as well.
QString ResourceString(int id)
{
    const auto& table = StringTable();
    const auto it = table.find(id);
    return it == table.end() ? QString() : QString::fromUtf8(it->second);
}

// The part before the first newline: "Show TCP ports\nTCP" gives "Show TCP ports". A text without
// a newline, such as "Ready", is returned whole.
QString PromptStatus(int id)
{
    const QString s = ResourceString(id);
    const qsizetype nl = s.indexOf('\n');
    return nl < 0 ? s : s.left(nl);
}

// The part after the first newline, "TCP" in the same example. A text without one has no tooltip,
// so the result is empty rather than the prompt repeated.
QString PromptTip(int id)
{
    const QString s = ResourceString(id);
    const qsizetype nl = s.indexOf('\n');
    return nl < 0 ? QString() : s.mid(nl + 1);
}

// The spans returned here and below view static tables, so they stay valid for the whole run and
// callers have nothing to free.
std::span<const MenuPopup> MainMenu() { return kMainMenu; }
std::span<const MenuItem> ContextMenu() { return kContextMenu; }
std::span<const AcceleratorKey> MainAccelerators() { return kAccelerators; }
std::span<const int> ToolbarButtons() { return kToolbar; }

// The images are loaded on the first call and kept, so the reference returned stays valid until
// the program ends. A mark outside 0 to 3 gets the image of mark 0.
const QImage& MarkImage(int mark)
{
    // Must precede the loading below: the result is cached, so a first read without the registered
    // data would leave the blank images in place for good.
    InitViewerResources();
    static const std::array<QImage, 4> images = [] {
        std::array<QImage, 4> a;
        // The order is that of the mark numbers, so mark 2 shows mark_state.png; the names must
        // match the files genicons.cpp writes.
        const char* names[] = {"none", "new", "state", "deleted"};
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = QImage(QString(":/portlume/mark_%1.png").arg(names[i]))
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // An image that could not be loaded becomes a transparent one of the same size, so
            // callers never receive a null image.
            if (a[i].isNull()) {
                a[i] = QImage(16, 16, QImage::Format_ARGB32_Premultiplied);
                a[i].fill(Qt::transparent);
            }
        }
        return a;
    }();
    return images[(mark >= 0 && mark <= 3) ? size_t(mark) : 0];
}

QIcon AppIcon()
{
    InitViewerResources();
    QIcon icon;
    // These are the sizes genicons.cpp writes; a size added here needs its file there and in the
    // resource data.
    for (int size : {16, 32, 48, 64, 128})
        icon.addFile(QString(":/portlume/portlume_%1.png").arg(size), QSize(size, size));
    return icon;
}

// Draws anew on each call, so a caller that needs the icon often should keep it. QPixmap needs the
// GUI application to exist first.
QIcon ToolbarIcon(int id) { return QIcon(DrawToolbarPicture(id)); }

} // namespace kv::viewer
