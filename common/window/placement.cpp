/*
 * Saves a window's rectangle and maximised state in a settings store and applies them again.
 * SavePlacement writes four edges and then the flag; RestorePlacement parses the edges, turns them
 * into a position and size, and passes these through OntoScreens before moving the window. The
 * flag is handled apart from the rectangle, so it takes effect even when the text is missing or
 * malformed.
 */
#include "common/window/placement.h"

#include "common/platform/settingsstore.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>

namespace kv {

namespace {
const char kSection[] = "Window";
const char kStateSection[] = "WindowState";

std::string MaximizedKey(const std::string& entry) { return entry + "Maximized"; }

// Squared distance between a point and a rectangle (0 inside).
long long Distance2(const QPoint& p, const QRect& r)
{
    // QRect's right and bottom are the last pixels inside. With r covering 0 to 99 both ways, the
    // point (102, 103) gives dx 3, dy 4 and the result 25.
    const long long dx = p.x() < r.left() ? r.left() - p.x() : p.x() > r.right() ? p.x() - r.right() : 0;
    const long long dy = p.y() < r.top() ? r.top() - p.y() : p.y() > r.bottom() ? p.y() - r.bottom() : 0;
    return dx * dx + dy * dy;
}

// One "%d" conversion: blanks, an optional sign, at least one digit. A number that
// does not fit an int is refused rather than wrapped.
std::optional<int> ReadInt(const std::string& text, size_t& pos)
{
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    // Only one sign is taken, so "--5" stops here.
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos])))
        return std::nullopt;
    int64_t value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos++] - '0');
        // Lets 2147483648 through because its negative is a valid int; the range check after the
        // sign refuses the positive one. Testing after each digit also keeps a long run of digits
        // from overflowing value.
        if (value > int64_t(INT_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return int(value);
}
} // namespace

QRect OntoScreens(const QRect& r, const QList<QRect>& screens)
{
    if (r.width() <= 0 || r.height() <= 0 || screens.isEmpty())
        return r;
    // A 200 x 20 window needs 32 x 20 pixels on a single screen; parts on two screens are not
    // added together.
    const int needW = std::min(r.width(), 32), needH = std::min(r.height(), 32);
    for (const QRect& s : screens) {
        const QRect on = r.intersected(s);
        if (on.width() >= needW && on.height() >= needH)
            return r;
    }
    const QRect* nearest = &screens.front();
    // Measured from the centre of r; on a tie the screen earlier in the list stays.
    for (const QRect& s : screens)
        if (Distance2(r.center(), s) < Distance2(r.center(), *nearest))
            nearest = &s;
    const QRect& s = *nearest;
    // The size is cut first so that the upper bounds below cannot fall under the lower ones. On a
    // screen 1920 wide starting at 0, an 800 wide window at x 3000 gets the bound 1120 and moves
    // there.
    const int w = std::min(r.width(), s.width()), h = std::min(r.height(), s.height());
    const int x = std::clamp(r.x(), s.left(), s.left() + s.width() - w);
    const int y = std::clamp(r.y(), s.top(), s.top() + s.height() - h);
    return QRect(x, y, w, h);
}

bool SavePlacement(SettingsStore& store, const std::string& entry, const QWidget* window)
{
    if (!window || !window->isWindow())
        return false;
    // normalGeometry is the rectangle a maximised or full-screen window returns to;
    // a minimised window keeps its normal geometry.
    const QRect r = window->isMaximized() || window->isFullScreen() ? window->normalGeometry() : window->geometry();
    // x + width, not QRect::right(), which is one less: x 10 and width 300 store 310, and the
    // restore subtracts 10 to get 300 back.
    const std::string text = std::to_string(r.x()) + ',' + std::to_string(r.y()) + ',' +
                             std::to_string(r.x() + r.width()) + ',' + std::to_string(r.y() + r.height());
    const bool maximized = window->isMaximized() || (window->windowState() & Qt::WindowMaximized);
    // The flag is written only after the rectangle was stored; a failure of either gives false.
    return store.WriteString(kSection, entry, text) && store.WriteBool(kStateSection, MaximizedKey(entry), maximized);
}

bool RestorePlacement(const SettingsStore& store, const std::string& entry, QWidget* window)
{
    if (!window)
        return false;
    // After the rectangle, which thus becomes the one a maximised window returns to.
    struct Maximize {
        const SettingsStore& store;
        const std::string& entry;
        QWidget* window;
        // Runs at each return below, the failing ones included, so the flag is applied whatever
        // became of the rectangle.
        ~Maximize()
        {
            if (store.GetBool(kStateSection, MaximizedKey(entry), false))
                window->setWindowState(window->windowState() | Qt::WindowMaximized);
        }
    } maximize{store, entry, window};
    const std::string text = store.GetString(kSection, entry, "");
    if (text.empty())
        return false;
    int n[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // The comma must follow the number directly: "10, 20" passes, "10 ,20" does not.
            if (pos >= text.size() || text[pos] != ',')
                return false;
            ++pos;
        }
        const std::optional<int> v = ReadInt(text, pos);
        if (!v)
            return false;
        n[i] = *v;
    }
    // Widths and heights are passed on as read, zero or negative included.
    const QRect stored(n[0], n[1], int(int64_t(n[2]) - n[0]), int(int64_t(n[3]) - n[1]));
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens << screen->availableGeometry();
    // setGeometry leaves out the window frame just as the saved geometry() does; move() would
    // count the frame and shift the window at each restart.
    window->setGeometry(OntoScreens(stored, screens));
    window->update();
    return true;
}

} // namespace kv
