// What a row looks like: the mark icon, grey text for vanished rows (also when
// selected), the blended icon of a selected row.
#include "tests/viewer/ui/framefixture.h"

#include "viewer/resources/viewerresources.h"

#include <QHeaderView>
#include <QImage>
#include <QPalette>

using kvtest::Addr;
using kvtest::TcpRowOf;

namespace {

const QColor kText(220, 0, 0); // red
const QColor kGrey(0, 150, 0); // green stands in for the grey text
const QColor kBase(255, 255, 255);
const QColor kHighlight(0, 0, 0);
const QColor kHighlightText(230, 230, 0);

struct Ink {
    int text = 0, grey = 0, highlightText = 0;
};

class Drawing : public kvtest::FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        agent.tcp = {
            TcpRowOf("10.0.0.5", 47001, "10.0.0.1", 47101, 5), // stays: no mark
            TcpRowOf("10.0.0.5", 47002, "10.0.0.2", 47102, 5), // changes state
            TcpRowOf("10.0.0.5", 47003, "10.0.0.3", 47103, 5), // vanishes
        };
        store->WriteInt("Option", "Continue", 1);
        store->WriteInt("Option", "Resolve", 0);
    }

    void Paint()
    {
        QPalette pal = View().palette();
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
            pal.setColor(g, QPalette::Text, kText);
            pal.setColor(g, QPalette::Base, kBase);
            pal.setColor(g, QPalette::Highlight, kHighlight);
            pal.setColor(g, QPalette::HighlightedText, kHighlightText);
        }
        pal.setColor(QPalette::Disabled, QPalette::Text, kGrey);
        View().setPalette(pal);
        View().viewport()->repaint();
        image = View().viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    QRect RowRect(int row) { return View().visualRect(View().Model().index(row, 0)); }

    // The colour at the centre of the row's mark icon.
    QColor IconCentre(int row)
    {
        const int left = View().header()->sectionViewportPosition(0) + 4;
        const QRect r = RowRect(row);
        return image.pixelColor(left + 8, r.top() + r.height() / 2);
    }

    // Which text colours appear in the row's Local column.
    Ink InkOf(int row)
    {
        Ink ink;
        const QRect r = RowRect(row);
        const int left = View().header()->sectionViewportPosition(1);
        const int right = left + View().header()->sectionSize(1);
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = left; x < right; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > c.green() + 80 && c.red() > c.blue() + 80)
                    ++ink.text;
                else if (c.green() > c.red() + 60 && c.green() > c.blue() + 60)
                    ++ink.grey;
                else if (c.red() > 120 && c.green() > 120 && c.blue() < 60)
                    ++ink.highlightText;
            }
        return ink;
    }

    QImage image;
};

bool Near(const QColor& a, const QColor& b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST_F(Drawing, MarksIconsAndGreyTextSelectedOrNot)
{
    Start();
    agent.tcp[1].state = 8;
    agent.tcp.erase(agent.tcp.begin() + 2);
    agent.tcp.push_back(TcpRowOf("10.0.0.5", 47004, "10.0.0.4", 47104, 3));
    TimerCycle(5);
    ASSERT_EQ(Rows(), (std::vector<std::string>{
                          "0 TCP 10.0.0.5:47001 10.0.0.1:47101 ESTABLISHED",
                          "2 TCP 10.0.0.5:47002 10.0.0.2:47102 CLOSE_WAIT",
                          "3 TCP 10.0.0.5:47003 10.0.0.3:47103 ESTABLISHED",
                          "1 TCP 10.0.0.5:47004 10.0.0.4:47104 SYN_SENT",
                      }));
    const QColor blue = kv::viewer::MarkImage(kv::MARK_NEW).pixelColor(8, 8);
    ASSERT_TRUE(Near(blue, QColor(0x1f, 0x4f, 0xd8))) << blue.name().toStdString();

    Paint();
    EXPECT_TRUE(Near(IconCentre(0), kBase)) << "no mark, no visible icon: " << IconCentre(0).name().toStdString();
    for (int row : {1, 2, 3})
        EXPECT_TRUE(Near(IconCentre(row), blue)) << row << ": " << IconCentre(row).name().toStdString();
    for (int row : {0, 1, 3}) {
        const Ink ink = InkOf(row);
        EXPECT_GT(ink.text, 10) << row;
        EXPECT_EQ(ink.grey, 0) << row;
    }
    const Ink deleted = InkOf(2);
    EXPECT_GT(deleted.grey, 10);
    EXPECT_EQ(deleted.text, 0);

    // Selected: highlight colours, the icon blended, except on the vanished row,
    // whose text stays grey and whose icon is drawn as it is.
    View().selectAll();
    Paint();
    const Ink selectedDeleted = InkOf(2);
    EXPECT_GT(selectedDeleted.grey, 10);
    EXPECT_EQ(selectedDeleted.highlightText, 0);
    const Ink selectedNew = InkOf(3);
    EXPECT_GT(selectedNew.highlightText, 10);
    EXPECT_EQ(selectedNew.grey + selectedNew.text, 0);
    EXPECT_TRUE(Near(IconCentre(2), blue)) << IconCentre(2).name().toStdString();
    const QColor blended = IconCentre(3);
    EXPECT_FALSE(Near(blended, blue, 8)) << "selected icon not blended";
    EXPECT_TRUE(Near(blended, QColor((blue.red() + kHighlight.red()) / 2, (blue.green() + kHighlight.green()) / 2,
                                     (blue.blue() + kHighlight.blue()) / 2)))
        << blended.name().toStdString();
    EXPECT_TRUE(Near(IconCentre(0), kHighlight)) << IconCentre(0).name().toStdString();
}

TEST_F(Drawing, ProtocolTextStartsAfterTheIconSpace)
{
    Start();
    Paint();
    // Find the first ink column of the protocol text in row 0 (no mark).
    const QRect r = RowRect(0);
    const int left = View().header()->sectionViewportPosition(0);
    int first = -1;
    // Inside the row's focus frame, if it has one.
    for (int x = left + 2; x < left + 60 && first < 0; ++x)
        for (int y = r.top() + 2; y <= r.bottom() - 2; ++y) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > c.green() + 80) {
                first = x;
                break;
            }
        }
    ASSERT_GE(first, 0);
    EXPECT_GE(first - left, 4 + 16);
    EXPECT_LE(first - left, 4 + 16 + 3);
}

// The column table's alignment is the drawing's: the two port columns end their
// text at the right of the cell, the address columns start theirs at the left.
TEST_F(Drawing, PortColumnsAreDrawnOnTheRight)
{
    Start();
    Paint();
    const QRect r = RowRect(0);
    // The first and last ink columns of the row's text in one column.
    auto inkSpan = [&](int column) {
        const int left = View().header()->sectionViewportPosition(column);
        const int right = left + View().header()->sectionSize(column);
        int first = -1, last = -1;
        for (int x = left; x < right; ++x)
            for (int y = r.top() + 2; y <= r.bottom() - 2; ++y) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > c.green() + 80 && c.red() > c.blue() + 80) {
                    if (first < 0)
                        first = x - left;
                    last = x - left;
                    break;
                }
            }
        return std::pair<int, int>(first, last);
    };
    for (int column : {kv::COL_LOCAL_PORT, kv::COL_REMOTE_PORT}) {
        const auto [first, last] = inkSpan(column);
        const int width = View().header()->sectionSize(column);
        ASSERT_GE(first, 0) << column;
        EXPECT_GE(last, width - 4 - 4) << column; // ends at the cell's right margin
        EXPECT_GT(first, 4 + 8) << column;        // a five-digit port does not fill 70 px
    }
    for (int column : {kv::COL_LOCAL, kv::COL_REMOTE}) {
        const auto [first, last] = inkSpan(column);
        ASSERT_GE(first, 0) << column;
        EXPECT_LE(first, 4 + 3) << column;
        EXPECT_LT(last, View().header()->sectionSize(column) / 2 + 40) << column;
    }
}

} // namespace
