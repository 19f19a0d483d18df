#include "common/window/placement.h"

#include "common/platform/settingsstore.h"

#include <QWidget>

#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>

namespace kv {

namespace {
const char kSection[] = "Window";

// One "%d" conversion: blanks, an optional sign, at least one digit. A number that
// does not fit an int is refused rather than wrapped.
std::optional<int> ReadInt(const std::string& text, size_t& pos)
{
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos])))
        return std::nullopt;
    int64_t value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos++] - '0');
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

bool SavePlacement(SettingsStore& store, const std::string& entry, const QWidget* window)
{
    if (!window || !window->isWindow())
        return false;
    // normalGeometry is the rectangle a maximised or full-screen window returns to;
    // a minimised window keeps its normal geometry.
    const QRect r = window->isMaximized() || window->isFullScreen() ? window->normalGeometry() : window->geometry();
    const std::string text = std::to_string(r.x()) + ',' + std::to_string(r.y()) + ',' +
                             std::to_string(r.x() + r.width()) + ',' + std::to_string(r.y() + r.height());
    return store.WriteString(kSection, entry, text);
}

bool RestorePlacement(const SettingsStore& store, const std::string& entry, QWidget* window)
{
    if (!window)
        return false;
    const std::string text = store.GetString(kSection, entry, "");
    if (text.empty())
        return false;
    int n[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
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
    window->setGeometry(n[0], n[1], int(int64_t(n[2]) - n[0]), int(int64_t(n[3]) - n[1]));
    window->update();
    return true;
}

} // namespace kv
