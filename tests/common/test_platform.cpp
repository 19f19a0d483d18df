#include "common/platform/event.h"
#include "common/platform/exepath.h"
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/tick.h"
#include "tests/support/testmain.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <time.h>

using namespace kv;

// The tick is the monotonic clock in milliseconds: read between two readings of that
// clock, it lies between them (no elapsed time is assumed).
TEST(Tick, IsTheMonotonicClockInMillisecondsAndWrapSafe)
{
    // Cut to 32 bits on purpose, so that it wraps at the same point as the tick it is compared
    // with.
    auto monotonicMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
    };
    for (int i = 0; i < 3; ++i) {
        const uint32_t before = monotonicMs();
        const uint32_t tick = TickCount();
        const uint32_t after = monotonicMs();
        // Both sides are distances from the first reading, so the check holds even if the counter
        // wraps between readings. A tick earlier than that reading would give a huge unsigned
        // difference and fail.
        EXPECT_LE(uint32_t(tick - before), uint32_t(after - before)) << before << " " << tick << " " << after;
    }
    // Unsigned differences stay right across the 2^32 wrap.
    const uint32_t before = 0xFFFFFFF0u, after = 0x10u;
    // 0x10 steps lead up to the wrap and 0x10 more follow it, which makes 0x20.
    EXPECT_EQ(after - before, 0x20u);
    EXPECT_EQ(ProcessId(), int(getpid()));
}

TEST(Event, ManualAndAutoReset)
{
    // The constructor's flag selects manual reset: true stays set until Reset, false is cleared by
    // the wait that sees it.
    Event manual(true), automatic(false);
    EXPECT_FALSE(manual.TryWait()) << "created non-signalled";
    EXPECT_FALSE(automatic.TryWait());
    manual.Set();
    automatic.Set();
    EXPECT_TRUE(manual.TryWait());
    EXPECT_TRUE(manual.TryWait()) << "manual reset stays set";
    EXPECT_TRUE(automatic.TryWait());
    EXPECT_FALSE(automatic.TryWait()) << "auto reset is consumed by one wait";
    manual.Reset();
    EXPECT_FALSE(manual.TryWait());
}

TEST(Event, WaitAnyFirstListedWinsAndOnlyItIsConsumed)
{
    Event quit(true), start(true), stop(false);
    stop.Set();
    start.Set();
    // The result is the index in the list, here 1 because quit isn't set yet. Being manual reset,
    // start stays set for the calls below.
    EXPECT_EQ(WaitAny({&quit, &start}, 0), 1);
    quit.Set();
    EXPECT_EQ(WaitAny({&quit, &start}, 0), 0) << "quit listed first wins";
    EXPECT_EQ(WaitAny({&stop, &start}, 0), 0);
    EXPECT_EQ(WaitAny({&stop, &start}, 0), 1) << "auto-reset stop was consumed, start stays";
    Event none(false);
    EXPECT_EQ(WaitAny({&none}, 50), kWaitTimeout);
}

// A waiter on another thread, with and without a timeout, is woken by the event it
// waits for; a change to an event it does not wait for wakes it too (all waiters share
// one condition), and must neither end a timed wait early nor be taken for its event.
TEST(Event, WakesWaiterOnOtherThreadOnlyForItsOwnEvents)
{
    // Ten minutes is far longer than the test needs, so a result seen early in the timed round
    // can't be an expired timeout.
    for (const uint32_t timeout : {kInfinite, uint32_t(600000)}) {
        Event quit(true), start(true), unrelated(true);
        Event waiting(false);
        // Begins at a value that is no list index, so an untouched result can be told from a
        // finished wait.
        std::atomic<int> seen{-2};
        std::thread t([&] {
            // Set just before the wait begins, so the other thread may run ahead of it. That loses
            // nothing: start is manual reset and is still set when the wait looks at it.
            waiting.Set();
            seen = WaitAny({&quit, &start}, timeout);
        });
        ASSERT_TRUE(waiting.Wait(60000));
        for (int i = 0; i < 100; ++i)
            unrelated.Set();
        EXPECT_EQ(seen.load(), -2) << "woken by an event it does not wait for";
        start.Set();
        // Joining first guarantees that the result has been stored before it is compared.
        t.join();
        EXPECT_EQ(seen.load(), 1);
    }
}

TEST(SettingsStore, IntsStringsBoolsAndDefaults)
{
    {
        // Scoped so that this store is gone before the next one opens; the values checked below
        // must then come from the file.
        SettingsStore s("KvTestApp");
        EXPECT_EQ(s.GetInt("Option", "Missing", 42), 42);
        EXPECT_EQ(s.GetString("Option", "Missing", "dflt"), "dflt");
        EXPECT_TRUE(s.WriteInt("Option", "Probes", 7));
        // The text holds a backslash and a t, not a tab, and must come back as those two
        // characters.
        EXPECT_TRUE(s.WriteString("Option", "CopyFormat", "%h\\t%a"));
        EXPECT_TRUE(s.WriteBool("Option", "TCP", true));
        EXPECT_TRUE(s.WriteBool("Option", "UDP", false));
        EXPECT_TRUE(s.WriteInt("Option", "Odd", -5));
        EXPECT_TRUE(s.Sync());
        EXPECT_NE(s.FileName().find("Kelvory/KvTestApp"), std::string::npos) << s.FileName();
    }
    SettingsStore s("KvTestApp");
    EXPECT_EQ(s.GetInt("Option", "Probes", 0), 7);
    EXPECT_EQ(s.GetString("Option", "CopyFormat", ""), "%h\\t%a");
    EXPECT_TRUE(s.GetBool("Option", "TCP", false));
    EXPECT_FALSE(s.GetBool("Option", "UDP", true));
    EXPECT_TRUE(s.GetBool("Option", "Odd", false)) << "any non-zero reads as true";
    EXPECT_EQ(s.GetInt("Window", "Probes", 3), 3) << "sections are separate";
    // Booleans are stored as 0/1 text in the file.
    std::ifstream f(s.FileName());
    std::string all((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(all.find("TCP=1"), std::string::npos) << all;
    EXPECT_NE(all.find("UDP=0"), std::string::npos) << all;
}

// A value edited by hand without quotes is still its text, commas included.
TEST(SettingsStore, UnquotedTextWithCommasReadsAsText)
{
    std::string file;
    {
        // Opened only to learn where the file lives, and closed before the test writes that file
        // itself.
        SettingsStore s("KvTestCommaText");
        file = s.FileName();
    }
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before the store opens it.
    std::ofstream(file) << "[Window]\nFrame=10,20,650,500\n[Option]\nCopyFormat=\"%h, %a\"\n";
    SettingsStore s("KvTestCommaText");
    EXPECT_EQ(s.GetString("Window", "Frame", ""), "10,20,650,500");
    EXPECT_EQ(s.GetString("Option", "CopyFormat", ""), "%h, %a");
    std::filesystem::remove(file);
}

// What a user writes by hand reads back as written; what the program writes reads
// back as it was; and files in Qt's own INI form read as Qt's reader reads them.
TEST(SettingsStore, ValuesReadBackAsWrittenByHandOrByTheProgram)
{
    std::string file;
    {
        SettingsStore s("KvTestRoundTrip");
        file = s.FileName();
    }
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "[Option]\n"
                           "Hand=%o, %i;  x\n"
                           "Spaced =  a , b  \n"
                           "Backslash=%o\\n%h\n"                   // written by hand: stays two characters
                           "Earlier=\"%o: %h[%i] (%r/%s)\\\\n\"\n" // Qt's quoted form of a backslash
                           "EarlierPlain=a\\\\b \\\"q\\\"\n"
                           "EarlierAt=@@x\n"
                           "EarlierTab=\"t\\tn\\n\"\n"
                           "; a comment\n"
                           "[Window]\n"
                           "Frame=\"10,20,650,500\"\n";
    {
        SettingsStore s("KvTestRoundTrip");
        EXPECT_EQ(s.GetString("Option", "Hand", ""), "%o, %i;  x");
        // Blanks around the value are dropped while those inside it stay: "  a , b  " reads as "a
        // , b".
        EXPECT_EQ(s.GetString("Option", "Spaced", ""), "a , b");
        // Unquoted, a lone backslash before n stays as two characters; in the quoted EarlierTab
        // value the same pair becomes a real newline.
        EXPECT_EQ(s.GetString("Option", "Backslash", ""), "%o\\n%h");
        EXPECT_EQ(s.GetString("Option", "Earlier", ""), "%o: %h[%i] (%r/%s)\\n");
        EXPECT_EQ(s.GetString("Option", "EarlierPlain", ""), "a\\b \"q\"");
        // A leading @ is doubled in Qt's form, so @@x stands for @x.
        EXPECT_EQ(s.GetString("Option", "EarlierAt", ""), "@x");
        EXPECT_EQ(s.GetString("Option", "EarlierTab", ""), "t\tn\n");
        EXPECT_EQ(s.GetString("Window", "Frame", ""), "10,20,650,500");
    }
    // Each value has something an INI file could lose or misread: outer blanks, quotes, a trailing
    // backslash, a leading @, control characters, UTF-8, no text at all, or a comment sign.
    const char* const values[] = {
        "%o, %i;  x",
        " lead and trail ",
        "\"quoted\"",
        "a\\b\\\\c\\",
        "@at",
        "x=y",
        "tab\there\nline\r",
        "caf\xc3\xa9",
        "",
        "%o: %h[%i] Time=%tms (%m/%x) Loss=%l%% (%r/%s)\\n",
        "#not a comment",
        ";nor this",
    };
    {
        SettingsStore s("KvTestRoundTrip");
        // Numbers the keys V0 to V11 in array order; the reading loop below must count the same
        // way.
        int i = 0;
        for (const char* v : values)
            EXPECT_TRUE(s.WriteString("Option", "V" + std::to_string(i++), v));
        EXPECT_TRUE(s.Sync());
    }
    SettingsStore s("KvTestRoundTrip");
    int i = 0;
    // The default differs from every value, so the empty text stored as V8 can't pass for a key
    // that was lost.
    for (const char* v : values)
        EXPECT_EQ(s.GetString("Option", "V" + std::to_string(i++), "missing"), v);
    EXPECT_EQ(s.GetString("Option", "Hand", ""), "%o, %i;  x") << "kept through a rewrite";
    std::filesystem::remove(file);
}

// The prefix runs through the last slash, backslash or colon, whichever comes latest: "/a\b/c:d"
// keeps "/a\b/c:". With none of them the prefix is empty and the bare name remains.
TEST(ExeDirPath, PrefixUpToLastSeparator)
{
    struct Case {
        const char* exe;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/bin/hoplark", "/usr/bin/x.txt"},
        {"C:\\Tools\\Hoplark.exe", "C:\\Tools\\x.txt"},
        {"C:Hoplark.exe", "C:x.txt"},
        {"/a\\b/c:d", "/a\\b/c:x.txt"},
        {"hoplark", "x.txt"},
        {"", "x.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirPrefixPath(c.exe, "x.txt"), c.expected) << c.exe;
    // The kernel's link names the running test binary, which gives an expected folder that doesn't
    // depend on the code under test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(ExeDirPath("Hoplark.txt"), self.substr(0, self.rfind('/') + 1) + "Hoplark.txt");
}

// A writable program directory is no reason to write there (an install into
// ~/.local/bin): only a file that is already there keeps being used.
TEST(ExeDirPath, ProgramFileBesideTheProgramOnlyWhenAlreadyThere)
{
    // The process id keeps test runs that share a temporary folder apart.
    const std::string root = ::testing::TempDir() + "/kvfiles" + std::to_string(getpid());
    const std::string bin = root + "/bin/";
    const std::string data = root + "/data";
    std::filesystem::create_directories(bin);
    // Must be set before any path is asked for, because the lookup creates the data folder; this
    // keeps it inside the tree removed at the end.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data));
    std::ofstream(bin + "log.txt") << "old log\n";
    struct Case {
        std::string exeDir;
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {bin, "log.txt", bin + "log.txt"},                           // already there: kept
        {bin, "Hoplark.txt", data + "/Kelvory/Hoplark/Hoplark.txt"}, // writable, but new
        {"", "Hoplark.txt", data + "/Kelvory/Hoplark/Hoplark.txt"},  // no program directory
        {"/nonexistent/", "Hoplark.txt", data + "/Kelvory/Hoplark/Hoplark.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgramFilePathIn(c.exeDir, "Hoplark", c.name), c.expected) << c.exeDir << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(data + "/Kelvory/Hoplark")); // made for the first write
    qunsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(root);
}

namespace {
// Records posted messages in order of arrival. Qt delivers posted events in the receiver's own
// thread, so the list needs no lock although another thread posts.
struct Receiver : QObject {
    std::vector<std::pair<int, intptr_t>> got;
    bool event(QEvent* e) override
    {
        if (int(e->type()) >= QEvent::User) {
            // The cast is unchecked: any event numbered from QEvent::User up is taken for a
            // PrivateMessage, so no other custom event may be sent here.
            auto* m = static_cast<PrivateMessage*>(e);
            got.emplace_back(m->Number(), m->LParam());
            return true;
        }
        return QObject::event(e);
    }
};
} // namespace

TEST(PrivateMessage, PostedInOrderWithNumbers)
{
    EXPECT_EQ(msg::WM_PROBE_TEXT, 32869);
    // One above WM_PROBE_TEXT, 32870 against 32869, so a mix-up of neighbouring numbers would
    // show.
    constexpr int kOther = msg::kApp + 102; // another message number
    Receiver r;
    std::thread t([&] {
        PostPrivateMessage(&r, msg::WM_PROBE_TEXT, 0, 1);
        PostPrivateMessage(&r, kOther, 0, 2);
    });
    // Waiting for the thread before the third post fixes the order as 1, 2, 3.
    t.join();
    PostPrivateMessage(&r, msg::WM_PROBE_TEXT, 0, 3);
    // Posting only queues the messages; they reach the receiver here, when this thread handles its
    // events.
    QCoreApplication::processEvents();
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0], std::make_pair(32869, intptr_t(1)));
    EXPECT_EQ(r.got[1], std::make_pair(32870, intptr_t(2)));
    EXPECT_EQ(r.got[2], std::make_pair(32869, intptr_t(3)));
}
