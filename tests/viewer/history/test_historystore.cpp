// The history file as the writer leaves it and the reader finds it: connections with
// their first and last sightings and states, rows pruned after KeepDays on a clock
// the test sets, readers beside a writer, and files that are not ours refused and
// left as they were.
#include "viewer/history/historystore.h"

#include "tests/support/testmain.h"

#include <sqlite3.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

using namespace kv;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 24 * 3600 * 1000LL;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "/" + kvtest::UniqueName(name); }

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records that outlive the writer's reading, as the engine's do.
struct Rows {
    std::deque<CConnItem> items;
    CConnItem& Tcp(uint16_t localPort, uint16_t remotePort, int state)
    {
        CConnItem& i = items.emplace_back();
        i.localAddr = inet_addr("127.0.0.1");
        i.remoteAddr = inet_addr("127.0.0.1");
        i.localPort = localPort;
        i.remotePort = remotePort;
        i.state = state;
        return i;
    }
};

std::vector<HistoryConnection> ReadAll(const std::string& path, HistoryRange range = {})
{
    std::vector<HistoryConnection> all;
    std::string why;
    EXPECT_TRUE(ReadHistory(
        path, range,
        [&](const HistoryConnection& c) {
            all.push_back(c);
            return true;
        },
        why))
        << why;
    return all;
}

// By local port (the tests give each connection its own).
std::map<uint16_t, HistoryConnection> ByPort(const std::vector<HistoryConnection>& all)
{
    std::map<uint16_t, HistoryConnection> m;
    for (const HistoryConnection& c : all)
        m[c.localPort] = c;
    return m;
}

constexpr int kEstablished = 5, kTimeWait = 11, kListen = 2;

TEST(HistoryStore, EachConnectionKeepsItsSightingsStatesAndOwner)
{
    const std::string path = TempPath("hist") + ".db";
    int64_t now = 1'700'000'000'000;
    Rows rows;
    {
        HistoryWriter w([&] { return now; });
        // The owners read after the walk are found in the records.
        w.SetRecordLookup([&](const SocketKey& key) -> const CConnItem* {
            for (const CConnItem& i : rows.items)
                if (i.Key() == key)
                    return &i;
            return nullptr;
        });
        std::string why;
        ASSERT_TRUE(w.Open(path, why)) << why;
        // The first fill: a listener there before the watch, its owner read after the walk.
        CConnItem& listener = rows.Tcp(5000, 0, kListen);
        listener.remoteAddr = 0;
        w.Change(listener, ' ');
        SocketExtra& e = listener.extra.Make();
        e.owner = OwnerState::Found;
        e.pid = 4242;
        e.program = "sshd";
        e.dumped = true;
        e.uid = 0;
        ASSERT_TRUE(w.Commit());

        now += 1000;
        CConnItem& c = rows.Tcp(40001, 5000, kEstablished);
        w.Change(c, '+');
        Ipv6Bytes one{};
        one[15] = 1;
        CConnItem& u = rows.items.emplace_back();
        u.protocol = PROTO_UDP;
        u.SetIpv6(one, {});
        u.localPort = 40003;
        w.Change(u, '+');
        ASSERT_TRUE(w.Commit());

        now += 1000; // a refresh lists them again: nothing changes
        w.Change(listener, ' ');
        w.Change(c, ' ');
        ASSERT_TRUE(w.Commit());

        now += 2000;
        c.state = kTimeWait;
        w.Change(c, '*');
        ASSERT_TRUE(w.Commit());
        now += 1000;
        w.Change(c, '-');
        // The same ends again before a "-" of the other: the first one ended unseen.
        CConnItem& again = rows.Tcp(40002, 5000, kEstablished);
        w.Change(again, '+');
        ASSERT_TRUE(w.Commit());
        now += 500;
        CConnItem& reborn = rows.Tcp(40002, 5000, kEstablished);
        w.Change(reborn, '+');
        ASSERT_TRUE(w.Commit());
        now += 500;
        ASSERT_TRUE(w.Commit()); // a reading without changes still moves "last seen"
    }
    const int64_t t0 = 1'700'000'000'000;
    const std::vector<HistoryConnection> all = ReadAll(path);
    ASSERT_EQ(all.size(), 5u);
    std::map<uint16_t, HistoryConnection> m = ByPort(all);
    const HistoryConnection& l = m[5000];
    EXPECT_EQ(l.firstSeen, t0);
    EXPECT_EQ(l.lastSeen, t0 + 6000); // open at the last reading
    EXPECT_FALSE(l.ended);
    EXPECT_EQ(l.program, "sshd");
    EXPECT_EQ(l.pid, 4242);
    EXPECT_EQ(l.uid, 0);
    const HistoryConnection& c = m[40001];
    EXPECT_EQ(c.firstSeen, t0 + 1000);
    EXPECT_EQ(c.lastSeen, t0 + 5000);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.states, (std::vector<uint32_t>{kEstablished, kTimeWait}));
    EXPECT_TRUE(c.program.empty());
    EXPECT_EQ(c.uid, -1);
    const HistoryConnection& u = m[40003];
    EXPECT_FALSE(u.tcp);
    EXPECT_TRUE(u.v6);
    EXPECT_EQ(u.local[15], 1);
    // The pair on 40002: two connections, the first ended when the second came.
    std::vector<HistoryConnection> twice;
    for (const HistoryConnection& h : all)
        if (h.localPort == 40002)
            twice.push_back(h);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_TRUE(twice[0].ended);
    EXPECT_EQ(twice[0].lastSeen, t0 + 5500);
    EXPECT_FALSE(twice[1].ended);
    EXPECT_EQ(twice[1].firstSeen, t0 + 5500);

    // A range keeps the connections seen in it.
    const auto in = [&](int64_t since, int64_t until) {
        std::vector<uint16_t> ports;
        for (const HistoryConnection& h : ReadAll(path, {since, until}))
            ports.push_back(h.localPort);
        return ports;
    };
    EXPECT_EQ(in(t0 + 5001, t0 + 6000), (std::vector<uint16_t>{5000, 40003, 40002, 40002}));
    EXPECT_EQ(in(t0 - 10, t0 + 999), (std::vector<uint16_t>{5000}));
    EXPECT_EQ(in(t0 + 1000, t0 + 1000), (std::vector<uint16_t>{5000, 40001, 40003}));
    fs::remove(path);
}

TEST(HistoryStore, RowsOlderThanKeepDaysArePrunedAsTheWriterGoes)
{
    const std::string path = TempPath("prune") + ".db";
    const int64_t t0 = 1'700'000'000'000;
    int64_t now = t0;
    Rows rows;
    {
        // An earlier watch that left a connection open, then stopped.
        HistoryWriter w([&] { return now; }, 7);
        std::string why;
        ASSERT_TRUE(w.Open(path, why)) << why;
        w.Change(rows.Tcp(1, 9, kEstablished), ' ');
        ASSERT_TRUE(w.Commit());
    }
    now = t0 + 2 * kDay;
    HistoryWriter w([&] { return now; }, 7);
    std::string why;
    ASSERT_TRUE(w.Open(path, why)) << why;
    CConnItem& ended = rows.Tcp(2, 9, kEstablished);
    w.Change(ended, '+');
    ASSERT_TRUE(w.Commit());
    now += 1000;
    w.Change(ended, '-');
    CConnItem& open = rows.Tcp(3, 9, kEstablished);
    w.Change(open, '+');
    ASSERT_TRUE(w.Commit());
    EXPECT_EQ(ReadAll(path).size(), 3u);

    // Seven days after the first watch's last reading: its open row goes.
    now = t0 + 7 * kDay + 60'000;
    ASSERT_TRUE(w.Commit());
    EXPECT_EQ(ByPort(ReadAll(path)).count(1), 0u);
    EXPECT_EQ(ReadAll(path).size(), 2u);
    // Seven days after the end of the ended one: it goes, the open one stays.
    now = t0 + 9 * kDay + 2000 + 60'000;
    ASSERT_TRUE(w.Commit());
    const std::vector<HistoryConnection> left = ReadAll(path);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].localPort, 3);
    fs::remove(path);
}

TEST(HistoryStore, KeepDaysZeroKeepsEverything)
{
    const std::string path = TempPath("keep") + ".db";
    int64_t now = 1'700'000'000'000;
    Rows rows;
    HistoryWriter w([&] { return now; }, 0);
    std::string why;
    ASSERT_TRUE(w.Open(path, why)) << why;
    CConnItem& c = rows.Tcp(2, 9, kEstablished);
    w.Change(c, '+');
    w.Change(c, '-');
    ASSERT_TRUE(w.Commit());
    now += 400 * kDay;
    ASSERT_TRUE(w.Commit());
    EXPECT_EQ(ReadAll(path).size(), 1u);
    fs::remove(path);
}

// A reader beside the writer sees the readings committed, never the one in
// progress, and is not held up by it; what the writer had not committed when it
// stopped is all that is lost.
TEST(HistoryStore, ReadersSeeCommittedReadingsOnlyWhileTheWriterWrites)
{
    const std::string path = TempPath("readers") + ".db";
    int64_t now = 1'700'000'000'000;
    Rows rows;
    auto w = std::make_unique<HistoryWriter>([&] { return now; });
    std::string why;
    ASSERT_TRUE(w->Open(path, why)) << why;
    w->Change(rows.Tcp(1, 9, kEstablished), '+');
    ASSERT_TRUE(w->Commit());
    w->Change(rows.Tcp(2, 9, kEstablished), '+'); // the reading in progress
    EXPECT_EQ(ReadAll(path).size(), 1u);
    // A second reader connection open at the same time.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM connections", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);
    sqlite3_close(db);
    ASSERT_TRUE(w->Commit());
    EXPECT_EQ(ReadAll(path).size(), 2u);
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
}

// Makes an SQLite file with sql run in it.
void MakeDatabase(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(HistoryStore, FilesThatAreNotOursOrDamagedAreRefusedAndLeftAsTheyWere)
{
    const std::string dir = TempPath("refused");
    fs::create_directories(dir);
    // A history of ours with enough rows to span several pages, then damaged in
    // its middle.
    const std::string damaged = dir + "/damaged.db";
    {
        Rows rows;
        HistoryWriter w([] { return int64_t(1'700'000'000'000); });
        std::string why;
        ASSERT_TRUE(w.Open(damaged, why)) << why;
        for (uint16_t p = 1; p <= 2000; ++p)
            w.Change(rows.Tcp(p, 9, kEstablished), '+');
        ASSERT_TRUE(w.Commit());
    }
    MakeDatabase(damaged, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE");
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 2); // the head of the connections' tree
        const std::string junk(64, '\x5a');
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    std::ofstream(dir + "/notes.txt") << "not a database at all\n";
    MakeDatabase(dir + "/foreign.db", "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')");
    MakeDatabase(dir + "/otherapp.db", "PRAGMA application_id=1234; CREATE TABLE t(x)");
    MakeDatabase(dir + "/newer.db", "PRAGMA application_id=1347176531; PRAGMA user_version=99; CREATE TABLE t(x)");
    fs::create_directories(dir + "/adir");
    struct Case {
        const char* file;
        bool write;
        const char* said; // in the reason
    } cases[] = {
        {"notes.txt", true, "is not a connection history (not an SQLite database); it is left as it is"},
        {"notes.txt", false, "is not a connection history"},
        {"foreign.db", true, "belongs to another program"},
        {"foreign.db", false, "belongs to another program"},
        {"otherapp.db", true, "belongs to another program"},
        {"newer.db", true, "was written by a newer version of this program"},
        {"damaged.db", true, "is damaged"},
        {"adir", true, "is not a regular file"},
        {"missing.db", false, "cannot be opened: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(c.write ? " (writing)" : " (reading)"));
        const std::string path = dir + "/" + c.file;
        const std::string before = fs::is_regular_file(path) ? Bytes(path) : "";
        std::string why;
        if (c.write) {
            HistoryWriter w;
            EXPECT_FALSE(w.Open(path, why));
        } else {
            EXPECT_FALSE(ReadHistory(
                path, {}, [](const HistoryConnection&) { return true; }, why));
        }
        EXPECT_NE(why.find("the history file " + path + " "), std::string::npos) << why;
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        if (fs::is_regular_file(path))
            EXPECT_TRUE(Bytes(path) == before) << "the file was changed";
        EXPECT_FALSE(fs::exists(path + "-wal"));
    }
    EXPECT_FALSE(fs::exists(dir + "/missing.db"));
    // An empty file is a new history; so is the one a writer stopped while making
    // it (a database without tables or mark), which reads as empty meanwhile.
    std::ofstream(dir + "/empty.db").close();
    MakeDatabase(dir + "/unmade.db", "PRAGMA journal_mode=WAL");
    for (const char* name : {"empty.db", "unmade.db"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(ReadAll(path).empty());
        HistoryWriter w;
        std::string why;
        EXPECT_TRUE(w.Open(path, why)) << why;
        Rows rows;
        w.Change(rows.Tcp(1, 9, kEstablished), '+');
        EXPECT_TRUE(w.Commit());
        EXPECT_EQ(ReadAll(path).size(), 1u);
    }
    fs::remove_all(dir);
}

TEST(HistoryStore, TimesOfTheListing)
{
    const int64_t now = 1'700'000'000'000;
    struct Case {
        const char* text;
        bool ok;
        int64_t when;
    } cases[] = {
        {"now", true, now},
        {"90s", true, now - 90'000},
        {"15m", true, now - 900'000},
        {"2h", true, now - 7'200'000},
        {"7d", true, now - 7 * kDay},
        {"@1700000000", true, 1'700'000'000'000},
        {"2023-11-14T22:13:20Z", true, 1'700'000'000'000},
        {"2023-11-14 23:13:20+01:00", true, 1'700'000'000'000},
        {"2h ago", false, 0},
        {"-2h", false, 0},
        {"yesterday", false, 0},
        {"2023-13-40", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t when = -1;
        EXPECT_EQ(ParseHistoryTime(c.text, now, when), c.ok);
        if (c.ok)
            EXPECT_EQ(when, c.when);
    }
    // A local time without a zone: the local midnight of that date, read as the
    // platform reads it.
    int64_t when = 0;
    ASSERT_TRUE(ParseHistoryTime("2023-11-14", now, when));
    std::tm tm{};
    tm.tm_year = 123;
    tm.tm_mon = 10;
    tm.tm_mday = 14;
    tm.tm_isdst = -1;
    EXPECT_EQ(when, int64_t(std::mktime(&tm)) * 1000);
}

} // namespace
