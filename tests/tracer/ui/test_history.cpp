// The destination history: file format byte for byte, the duplicate rule, and the
// destination box's load / add / save round trip.
#include "tracer/ui/destbar.h"
#include "tracer/ui/history.h"
#include "tests/support/guiapp.h"
#include "tests/support/testmain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Checks the destination history at three levels: the functions that load and save a file, the
// rule for adding an entry to a plain vector, and the destination bar that joins both. The fixture
// gives each test its own temporary directory, so files and blocking directories from one test
// cannot affect the next. Tests put raw bytes on disk with Write, run the code, then compare
// entries in memory or the bytes that Read returns. The rule for adding needs no disk and runs
// without the fixture.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / kvtest::UniqueName("hist");
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name = "Hoplark.txt") const { return (m_dir / name).string(); }
    void Write(const std::string& bytes, const std::string& name = "Hoplark.txt") const
    {
        // Binary mode stops the platform from translating line ends, which would spoil the byte
        // comparisons. The temporary stream closes at the end of this statement, so the bytes are
        // on disk before a test loads them.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name = "Hoplark.txt") const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path m_dir;
};

TEST_F(HistoryTest, ReadsLinesByTheFileRules)
{
    // A line ends at LF, and one CR directly before it goes too. So "a\rb\r\r\n" gives "a\rb\r":
    // the last CR belongs to the break, the other two are content. A break at the end of the file
    // adds no further empty entry.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> entries;
    } cases[] = {
        {"empty file", "", {}},
        {"CR LF lines", "a\r\nb\r\nc\r\n", {"a", "b", "c"}},
        {"LF lines", "a\nb\n", {"a", "b"}},
        {"last line without break", "a\r\nb", {"a", "b"}},
        {"empty lines are entries", "\r\na\r\n\r\n", {"", "a", ""}},
        {"only a CR before LF is dropped", "a\rb\r\r\n", {"a\rb\r"}},
        {"lone CR at the end stays", "a\r", {"a\r"}},
        {"blanks kept", " host \r\n", {" host "}},
    };
    for (const auto& c : cases) {
        Write(c.bytes);
        std::vector<std::string> entries;
        ASSERT_TRUE(kv::LoadHistoryFile(Path(), entries)) << c.name;
        EXPECT_EQ(entries, c.entries) << c.name;
    }
}

TEST_F(HistoryTest, MissingFileLoadsNothing)
{
    std::vector<std::string> entries;
    EXPECT_FALSE(kv::LoadHistoryFile(Path("none.txt"), entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(HistoryTest, SavesEveryEntryWithCrLfAndRoundTrips)
{
    const std::vector<std::string> entries = {"c", "", "a b", "x.example"};
    ASSERT_TRUE(kv::SaveHistoryFile(Path(), entries));
    // The empty entry becomes a bare CR LF, which loading turns back into an empty entry.
    EXPECT_EQ(Read(), "c\r\n\r\na b\r\nx.example\r\n");
    std::vector<std::string> back;
    ASSERT_TRUE(kv::LoadHistoryFile(Path(), back));
    EXPECT_EQ(back, entries);

    // Saving an empty list succeeds and leaves a file of zero bytes instead of removing it.
    ASSERT_TRUE(kv::SaveHistoryFile(Path(), {}));
    EXPECT_TRUE(fs::exists(Path()));
    EXPECT_EQ(Read(), "");
}

TEST_F(HistoryTest, FailedSaveKeepsThePreviousFile)
{
    Write("old\r\n");
    // The temporary file cannot be created where a directory stands in its way.
    fs::create_directories(Path("Hoplark.txt.new"));
    EXPECT_FALSE(kv::SaveHistoryFile(Path(), {"new"}));
    EXPECT_EQ(Read(), "old\r\n");
    // A missing parent directory makes the save fail; it is not created.
    EXPECT_FALSE(kv::SaveHistoryFile((m_dir / "no" / "dir" / "h.txt").string(), {"x"}));
}

TEST(HistoryEntries, AddRemovesEqualEntriesIgnoringCase)
{
    // Two entries differ from the added text only in case. Both go, and the new spelling takes the
    // top.
    std::vector<std::string> h = {"a", "Host.Example", "b", "HOST.example"};
    kv::AddHistoryEntry(h, "host.example");
    EXPECT_EQ(h, (std::vector<std::string>{"host.example", "a", "b"}));
    // Adding an empty text changes nothing, although empty entries read from a file are kept.
    kv::AddHistoryEntry(h, "");
    EXPECT_EQ(h, (std::vector<std::string>{"host.example", "a", "b"}));
    kv::AddHistoryEntry(h, "hostXexample"); // not a pattern: only whole equal texts go
    EXPECT_EQ(h.size(), 4u);
}

TEST_F(HistoryTest, DestinationBoxLoadAddSave)
{
    Write("a\r\nb\r\nc\r\n");
    kv::CDestinationBar bar;
    bar.LoadHistory(Path());
    EXPECT_EQ(bar.Text(), "a");
    EXPECT_EQ(bar.Entries(), (std::vector<std::string>{"a", "b", "c"}));

    bar.SetDestination("c");
    bar.AddToHistory();
    EXPECT_EQ(bar.Entries(), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(bar.Text(), "c");

    bar.SetDestination("A"); // differs only in case: replaces "a" at the top
    bar.AddToHistory();
    EXPECT_EQ(bar.Entries(), (std::vector<std::string>{"A", "c", "b"}));
    EXPECT_EQ(bar.Text(), "A");

    ASSERT_TRUE(bar.SaveHistory(Path()));
    EXPECT_EQ(Read(), "A\r\nc\r\nb\r\n");
}

TEST_F(HistoryTest, TypingIsNotCompletedFromTheHistory)
{
    Write("abc.example\r\n");
    kv::CDestinationBar bar;
    bar.LoadHistory(Path());
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    // Loading put "abc.example" into the box, so it is cleared first; the typed "a" must then
    // stand alone.
    bar.SetDestination("");
    QTest::keyClicks(bar.Box()->lineEdit(), "a");
    EXPECT_EQ(bar.Text(), "a");
}

TEST_F(HistoryTest, EmptyFirstLineLeavesTheBoxEmpty)
{
    Write("\r\nx\r\n");
    kv::CDestinationBar bar;
    bar.LoadHistory(Path());
    EXPECT_EQ(bar.Text(), "");
    EXPECT_EQ(bar.Entries(), (std::vector<std::string>{"", "x"}));
    // Saving under another name ensures that the bytes compared come from the save and not from
    // the input file.
    ASSERT_TRUE(bar.SaveHistory(Path("out.txt")));
    EXPECT_EQ(Read("out.txt"), "\r\nx\r\n");
}

// Lines that are not UTF-8 (an older file in Latin-1) keep their bytes through
// load and save, also after another entry went to the top or one of them was
// traced again.
TEST_F(HistoryTest, LinesKeepTheirBytesWhateverTheirEncoding)
{
    // Neither text is valid UTF-8: 0xe9 lacks its continuation bytes, 0x80 cannot start a
    // character and 0xff never occurs.
    const std::string latin = "caf\xe9.test", high = "\x80\xff.test";
    Write(latin + "\r\n" + high + "\r\nplain.test\r\n");
    kv::CDestinationBar bar;
    bar.LoadHistory(Path());
    EXPECT_EQ(bar.Entries(), (std::vector<std::string>{latin, high, "plain.test"}));

    bar.SetDestination("new.test");
    bar.AddToHistory();
    bar.Box()->setCurrentIndex(2); // the shown form of the second line, as picked from the list
    bar.AddToHistory();
    // Before the pick the order was new.test, latin, high, plain.test, so index 2 is high. It
    // moves to the top with its original bytes, although the box shows it as Unicode text.
    EXPECT_EQ(bar.Entries(), (std::vector<std::string>{high, "new.test", latin, "plain.test"}));
    ASSERT_TRUE(bar.SaveHistory(Path("out.txt")));
    EXPECT_EQ(Read("out.txt"), high + "\r\nnew.test\r\n" + latin + "\r\nplain.test\r\n");
}

} // namespace
