// portlume --watch --history end to end, inside a namespace the test made: a churn
// of connections is listed back with the times the test's own loop recorded, a
// watch killed mid-reading leaves a sound file holding whole readings only, and the
// listing's filter, time range and JSON.
#include "viewer/history/historystore.h"

#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <set>

using namespace kv;
using namespace kvtest;
using namespace kvtest::loop;

namespace {

namespace fs = std::filesystem;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "/" + UniqueName(name); }

// The server ends (local port 5000) the file lists, by their peer's port.
std::map<uint16_t, HistoryConnection> ServerSides(const std::string& path)
{
    std::map<uint16_t, HistoryConnection> m;
    std::string why;
    ReadHistory(
        path, {},
        [&](const HistoryConnection& c) {
            if (c.tcp && c.localPort == 5000 && c.remotePort != 0)
                m[c.remotePort] = c;
            return true;
        },
        why);
    return m;
}

// A connected pair from the client port given: the kernel would give a port freed
// by a reset to the next connection, and each connection here has a port of its own.
std::tuple<int, int, uint16_t> ConnectFrom(Sockets& s, int listener, uint16_t from)
{
    const int c = s.Add(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in local = Addr("127.0.0.1", from);
    EXPECT_EQ(::bind(c, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to = Addr("127.0.0.1", 5000);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int accepted = s.Add(::accept(listener, nullptr, nullptr));
    return {c, accepted, from};
}

void ResetAndClose(Sockets& s, int fd)
{
    linger l{1, 0}; // an abortive close: both ends are gone at once
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseNow(s, fd);
}

// A watch writes the history of its namespace to path (and says nothing itself).
std::vector<std::string> WatchArgs(const std::string& path)
{
    return {
        BuiltProgram("portlume"), "--watch", "--interval", "1", "--numeric", "--quiet", "--no-udp", "--history", path};
}

int64_t SoundFileCount(const std::string& path, std::string& check)
{
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            check = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        // A watch killed before it made its tables leaves none.
        int64_t tables = 0;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'connections'", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            tables = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        s = nullptr;
        if (!tables)
            count = 0;
        else if (sqlite3_prepare_v2(db, "SELECT count(*) FROM connections", -1, &s, nullptr) == SQLITE_OK &&
                 sqlite3_step(s) == SQLITE_ROW)
            count = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return count;
}

} // namespace

// 500 connections: in each of ten rounds, 30 that live until a reading has seen
// them and 20 made and reset between two readings (told by the kernel's end
// notifications). Each is listed once, ended, first seen no earlier than the loop
// opened it and last seen no earlier than the loop closed it, neither later than
// a reading after the close.
TEST(HistoryWatch, AChurnOf500ConnectionsIsListedWithTheLoopsTimes)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvhist");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string path = TempPath("churn") + ".db";
    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    Child watch(WatchArgs(path));
    ASSERT_TRUE(watch.Started());
    std::string why;
    ASSERT_TRUE(WaitUntil([&] {
        bool listener = false;
        ReadHistory(
            path, {},
            [&](const HistoryConnection& c) {
                listener = listener || (c.localPort == 5000 && c.remotePort == 0);
                return true;
            },
            why);
        return listener;
    })) << why;

    struct Record {
        int64_t opened, closed;
    };
    std::map<uint16_t, Record> loop;
    for (int round = 0; round < 10; ++round) {
        std::vector<std::tuple<int, int, uint16_t>> lasting;
        for (int i = 0; i < 30; ++i) {
            const int64_t opened = HistorySystemTime();
            lasting.push_back(ConnectFrom(s, l, uint16_t(20000 + loop.size())));
            loop[std::get<2>(lasting.back())].opened = opened;
        }
        for (int i = 0; i < 20; ++i) {
            const int64_t opened = HistorySystemTime();
            auto [c, a, port] = ConnectFrom(s, l, uint16_t(20000 + loop.size()));
            loop[port].opened = opened;
            loop[port].closed = HistorySystemTime();
            ResetAndClose(s, c);
            CloseNow(s, a);
        }
        ASSERT_TRUE(WaitUntil([&] {
            const auto listed = ServerSides(path);
            for (const auto& [c, a, port] : lasting)
                if (!listed.count(port))
                    return false;
            return true;
        })) << "round "
            << round;
        for (const auto& [c, a, port] : lasting) {
            loop[port].closed = HistorySystemTime();
            ResetAndClose(s, c);
            CloseNow(s, a);
        }
    }
    ASSERT_EQ(loop.size(), 500u);
    // Every end told and committed.
    ASSERT_TRUE(WaitUntil([&] {
        const auto listed = ServerSides(path);
        for (const auto& [port, r] : loop)
            if (!listed.count(port) || !listed.at(port).ended)
                return false;
        return true;
    }));
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);

    // A reading comes every second; one slow on a busy host may come a few later.
    constexpr int64_t kLate = 6000;
    size_t server = 0;
    std::string listing;
    ReadHistory(
        path, {},
        [&](const HistoryConnection& c) {
            if (!(c.tcp && c.localPort == 5000 && c.remotePort != 0))
                return true;
            ++server;
            const auto it = loop.find(c.remotePort);
            EXPECT_NE(it, loop.end()) << c.remotePort;
            if (it == loop.end())
                return true;
            const Record& r = it->second;
            EXPECT_GE(c.firstSeen, r.opened) << c.remotePort;
            EXPECT_LE(c.firstSeen, r.closed + kLate) << c.remotePort;
            EXPECT_GE(c.lastSeen, r.closed) << c.remotePort;
            EXPECT_LE(c.lastSeen, r.closed + kLate) << c.remotePort;
            EXPECT_TRUE(c.ended);
            return true;
        },
        why);
    EXPECT_EQ(server, 500u) << "each connection once";

    // The program's own listing, filtered to one of them.
    const uint16_t one = loop.begin()->first;
    const CommandResult r = kvtest::Run(BuiltProgram("portlume") + " --history " + path + " port " +
                                        std::to_string(one) + " port 5000 --json");
    ASSERT_EQ(r.status, 0) << r.output;
    const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(r.output))["connections"].toArray();
    EXPECT_EQ(rows.size(), 2) << r.output; // its two ends
    fs::remove(path);
}

// SIGKILL while a watch writes its first fill of 4 000 rows, at several moments:
// as the write-ahead file appears and while it grows with the reading's pages.
// Each time the file passes SQLite's integrity check, holds whole readings only
// (each watch's first fill entirely or not at all), and the next watch takes it.
TEST(HistoryWatch, AWatchKilledMidReadingLeavesASoundFileOfWholeReadings)
{
    KV_REQUIRE_ROOT();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 8192 && files.rlim_max >= 8192) {
        files.rlim_cur = 8192;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 8192u);
    NetNamespace ns("kvkill");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string path = TempPath("killed") + ".db";
    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    for (int i = 0; i < 2000; ++i)
        Connect(s, l, 5000);
    constexpr int64_t kFill = 4001;
    // The write-ahead file's size at the kill: there, begun, well under way.
    for (const uintmax_t walBytes : {uintmax_t(0), uintmax_t(1), uintmax_t(32 * 1024), uintmax_t(96 * 1024)}) {
        SCOPED_TRACE(walBytes);
        Child watch(WatchArgs(path));
        ASSERT_TRUE(watch.Started());
        ASSERT_TRUE(WaitForFile(
            path + "-wal",
            [&] {
                std::error_code e;
                return fs::exists(path + "-wal") && fs::file_size(path + "-wal", e) >= walBytes;
            },
            20000));
        watch.Signal(SIGKILL);
        watch.Wait();
        std::string check;
        const int64_t count = SoundFileCount(path, check);
        EXPECT_EQ(check, "ok");
        EXPECT_GE(count, 0);
        EXPECT_EQ(count % kFill, 0) << count << " rows: a reading in part";
        std::string why;
        EXPECT_TRUE(ReadHistory(
            path, {}, [](const HistoryConnection&) { return true; }, why))
            << why;
    }
    std::string check;
    const int64_t before = SoundFileCount(path, check);
    Child watch(WatchArgs(path));
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(WaitUntil([&] { return SoundFileCount(path, check) >= before + kFill; }, 20000));
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(SoundFileCount(path, check) % kFill, 0);
    EXPECT_EQ(check, "ok");
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
}
