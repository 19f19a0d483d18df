// Window placement saved and restored through the real settings store on real
// (offscreen) main windows.
#include "common/platform/settingsstore.h"
#include "common/window/placement.h"
#include "tests/support/testmain.h"

#include <QMainWindow>
#include <QTest>

using namespace kv;

namespace {

// ctest runs every test in its own process, in parallel: each test has its own store.
class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    void Clear()
    {
        SettingsStore s(kApp);
        s.WriteString("Window", "Frame", "");
        s.Sync();
    }
    const std::string kApp =
        std::string("KvPlacement") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

QRect Rect(int left, int top, int right, int bottom)
{
    return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

} // namespace

TEST_F(PlacementTest, FirstRunKeepsTheWindowThenCloseAndReopenRoundTrips)
{
    {
        SettingsStore store(kApp);
        QMainWindow frame;
        frame.resize(640, 480);
        const QRect created = frame.geometry();
        EXPECT_FALSE(RestorePlacement(store, "Frame", &frame));
        EXPECT_EQ(frame.geometry(), created);

        frame.setGeometry(37, 52, 611, 433);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        ASSERT_TRUE(SavePlacement(store, "Frame", &frame));
        EXPECT_EQ(store.GetString("Window", "Frame", ""), "37,52,648,485");
    } // the store writes its file when it goes, as at program exit
    SettingsStore store(kApp);
    QMainWindow frame;
    frame.resize(640, 480);
    ASSERT_TRUE(RestorePlacement(store, "Frame", &frame));
    EXPECT_EQ(frame.geometry(), QRect(37, 52, 611, 433));
}

TEST_F(PlacementTest, MaximisedWindowSavesItsNormalRectangleAndComesBackMaximised)
{
    SettingsStore store(kApp);
    {
        QMainWindow frame;
        frame.setGeometry(100, 120, 400, 300);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        frame.showMaximized();
        QTRY_VERIFY(frame.isMaximized());
        QTRY_VERIFY(frame.geometry() != QRect(100, 120, 400, 300));
        ASSERT_TRUE(SavePlacement(store, "Frame", &frame));
    }
    EXPECT_EQ(store.GetString("Window", "Frame", ""), "100,120,500,420");
    EXPECT_EQ(store.GetInt("WindowState", "FrameMaximized", -1), 1);
    {
        QMainWindow frame;
        ASSERT_TRUE(RestorePlacement(store, "Frame", &frame));
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        QTRY_VERIFY(frame.isMaximized());
        EXPECT_EQ(frame.normalGeometry(), QRect(100, 120, 400, 300));
        frame.showNormal(); // closed normal: comes back normal
        QTRY_VERIFY(!frame.isMaximized());
        ASSERT_TRUE(SavePlacement(store, "Frame", &frame));
    }
    EXPECT_EQ(store.GetInt("WindowState", "FrameMaximized", -1), 0);
    QMainWindow frame;
    ASSERT_TRUE(RestorePlacement(store, "Frame", &frame));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_FALSE(frame.isMaximized());
}

// A rectangle off every screen comes back on the nearest screen, with its size
// where it fits; one that can still be grabbed stays where it was.
TEST(Placement, OffScreenRectanglesComeOntoTheNearestScreen)
{
    const QRect one(0, 0, 1600, 1000);
    const QRect left(-1280, 0, 1280, 1024); // a second screen left of the first
    const struct {
        QRect stored;
        QList<QRect> screens;
        QRect applied;
    } cases[] = {
        {QRect(3000, 2000, 640, 480), {one}, QRect(960, 520, 640, 480)}, // below right, off screen
        {QRect(-5000, -4000, 640, 480), {one}, QRect(0, 0, 640, 480)},
        {QRect(100, 5000, 2000, 1200), {one}, QRect(0, 0, 1600, 1000)},          // too large: the whole screen
        {QRect(100, 100, 640, 480), {one}, QRect(100, 100, 640, 480)},           // on screen: as stored
        {QRect(1560, 960, 640, 480), {one}, QRect(1560, 960, 640, 480)},         // a 40 x 40 corner still on it
        {QRect(1580, 100, 640, 480), {one}, QRect(960, 100, 640, 480)},          // 20 pixels: brought back
        {QRect(-1000, 100, 640, 480), {one, left}, QRect(-1000, 100, 640, 480)}, // on the second screen
        {QRect(-3000, 100, 640, 480), {one, left}, QRect(-1280, 100, 640, 480)}, // nearest: the second
        {QRect(10, 20, 0, -5), {one}, QRect(10, 20, 0, -5)},                     // empty: passed on as read
        {QRect(3000, 2000, 640, 480), {}, QRect(3000, 2000, 640, 480)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OntoScreens(c.stored, c.screens), c.applied)
            << c.stored.x() << "," << c.stored.y() << " " << c.stored.width() << "x" << c.stored.height();
}

TEST_F(PlacementTest, StoredValues)
{
    const QRect created(5, 6, 320, 200);
    const struct {
        const char* stored;
        std::optional<QRect> applied; // nullopt: the window keeps its created rectangle
    } cases[] = {
        {"10,20,650,500", Rect(10, 20, 650, 500)},
        {" 10, 20,\t650,  500", Rect(10, 20, 650, 500)},    // blanks before numbers
        {"10,20,650,500,77", Rect(10, 20, 650, 500)},       // five: the first four
        {"10,20,650,500 and more", Rect(10, 20, 650, 500)}, // anything after is ignored
        {"+10,-20,650,500", Rect(10, -20, 650, 500)},
        {"-5000,-4000,-4360,-3520", Rect(0, 0, 640, 480)}, // outside every screen: onto the nearest
        {"10,20,650", std::nullopt},                       // three numbers
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"10 ,20,650,500", std::nullopt}, // the comma must follow the number
        {"10;20;650;500", std::nullopt},
        {"10,20,650,", std::nullopt},
        {"10,20,650,x", std::nullopt},
        {"99999999999,20,650,500", std::nullopt}, // not an int
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        SettingsStore store(kApp);
        store.WriteString("Window", "Frame", c.stored);
        QMainWindow frame;
        frame.setGeometry(created);
        EXPECT_EQ(RestorePlacement(store, "Frame", &frame), c.applied.has_value());
        EXPECT_EQ(frame.geometry(), c.applied.value_or(created));
    }
}

TEST_F(PlacementTest, OnlyTopLevelWindowsAreSaved)
{
    SettingsStore store(kApp);
    QMainWindow frame;
    QWidget child(&frame);
    EXPECT_FALSE(SavePlacement(store, "Frame", &child));
    EXPECT_FALSE(SavePlacement(store, "Frame", nullptr));
    EXPECT_EQ(store.GetString("Window", "Frame", "unset"), "");
}
