#pragma once
// The connection history: every change line of a watch ("+", "*", "-", and the rows
// of the first fill) kept in an SQLite database, one transaction per reading, in
// write-ahead-log mode so that readers list it while a watch writes and a writer
// killed mid-reading loses only that reading. Each connection is one row (first
// seen, last seen, the states it went through, its owner where known) and each
// change one row of its own. Rows whose last sighting is older than KeepDays are
// pruned as the writer goes.
//
// Only a file this program made is ever written or read: a file that is no SQLite
// database, an SQLite database of another program or a damaged one is refused with
// the reason, and left as it was.
#include "viewer/engine/connengine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

// Milliseconds since the epoch; tests set it by hand.
using HistoryClock = std::function<int64_t()>;
int64_t HistorySystemTime();

// The settings of the history (section "History").
inline constexpr int kHistoryKeepDaysDefault = 7;

// One past connection as the history holds it.
struct HistoryConnection {
    int64_t id = 0;
    bool tcp = true;
    bool v6 = false;
    Ipv6Bytes local{}, remote{}; // an IPv4 address in the first four bytes (network order)
    uint16_t localPort = 0, remotePort = 0;
    int64_t firstSeen = 0, lastSeen = 0; // milliseconds since the epoch
    bool ended = false;                  // a "-" line closed it (else it was open at the last reading)
    std::vector<uint32_t> states;        // tcpConnState values in the order seen (TCP only)
    std::string program;                 // empty: not known
    int32_t pid = 0;
    int64_t uid = -1; // -1: not known
};

// The record the filter of the window tests a past connection as: its ends, its
// last state and its owner.
void HistoryItem(const HistoryConnection& c, CConnItem& item);

// A handle on a history file, closed by its destructor.
class HistoryFile {
public:
    HistoryFile() = default;
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // write: created when missing (or empty), its tables made; otherwise the file must
    // exist. False, with why, for a file that is not a history of ours, is damaged
    // or cannot be opened; the file is then left untouched.
    bool Open(const std::string& path, bool write, std::string& why);
    sqlite3* Db() const { return m_db; }
    // Opened for reading, a file a writer was stopped making: it holds no table yet.
    bool Empty() const { return m_empty; }
    const std::string& Path() const { return m_path; }
    // "the history file PATH: <SQLite's reason>" for the last failed call.
    std::string Failure(const char* what) const;

private:
    bool Refused(const std::string& text, std::string& why);
    sqlite3* m_db = nullptr;
    std::string m_path;
    bool m_empty = false;
};

// Writes a watch's changes; attach it to the engine as (one of) its observers.
class HistoryWriter : public ChangeObserver {
public:
    explicit HistoryWriter(HistoryClock clock = HistorySystemTime, int keepDays = kHistoryKeepDaysDefault);
    ~HistoryWriter() override;
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Where the live record of a key is found at the end of a reading (the
    // engine's list), for the owner read after the walk; without it a row's owner
    // is the one its record had at its change line.
    void SetRecordLookup(std::function<const CConnItem*(const SocketKey&)> lookup) { m_lookup = std::move(lookup); }
    // Opens (or makes) the file and starts this watch's session in it.
    bool Open(const std::string& path, std::string& why);
    // Each change line; its transaction begins with the first change of a reading.
    void Change(const CConnItem& item, char mark) override;
    // After each reading: the rows it brought with the owners found since, the
    // reading's time, pruning, then the transaction is committed. After a refresh
    // reading (which takes the rows gone off the list without a "-" line) the open
    // rows whose record the lookup no longer finds have ended. False, with Error(), when the
    // file could not be written: the writer is closed.
    bool Commit(bool refresh = false);
    bool IsOpen() const { return m_file != nullptr; }
    const std::string& Error() const { return m_error; }
    // Logged changes so far (for the benchmark's bytes per change).
    int64_t Changes() const { return m_changes; }

private:
    struct OpenRow {
        int64_t id; // 0: not written yet
        int64_t firstSeen;
        uint32_t state;
        std::string states;                // the row's states and times as stored
        std::unique_ptr<CConnItem> record; // not written yet: a copy of its record as it came
        SocketKey key;                     // the record's key in the engine's list
    };
    bool End(OpenRow& row, int64_t now); // written ended, at now
    bool Begin();
    bool Fail(const char* what);
    // ended: null while open. Its row id into id.
    bool Insert(const CConnItem& item, bool withOwner, int64_t firstSeen, const int64_t* ended,
                const std::string& states, int64_t& id);
    bool Step(int which);
    void Prune(int64_t now);
    static std::string Key(const CConnItem& item);

    HistoryClock m_clock;
    int m_keepDays;
    std::unique_ptr<HistoryFile> m_file;
    int64_t m_session = 0;
    bool m_inTransaction = false;
    int64_t m_lastPrune = 0;
    int64_t m_changes = 0;
    std::unordered_map<std::string, OpenRow> m_open; // the connections open now, by their ends
    // The rows this reading brought that are not written yet, by their ends: each
    // is written at the end of the reading with its owner, read from the live
    // record the lookup finds, or whole when it ends first.
    std::vector<std::string> m_unwritten;
    std::function<const CConnItem*(const SocketKey&)> m_lookup;
    std::string m_error;
    enum { kInsert, kState, kEnd, kSession, kCount };
    sqlite3_stmt* m_stmt[kCount] = {};
};

// What a listing asks for: the connections seen at some time between since and
// until (milliseconds since the epoch).
struct HistoryRange {
    int64_t since = INT64_MIN;
    int64_t until = INT64_MAX;
};

// Reads the connections of range, oldest first, handing each to each (false stops).
// False with why when the file cannot be read or is refused.
bool ReadHistory(const std::string& path, const HistoryRange& range,
                 const std::function<bool(const HistoryConnection&)>& each, std::string& why);

// "2026-12-30 22:05" (local, ISO 8601 forms with a date; "Z" or an offset for
// another zone), "@SECONDS" since the epoch, or "N" with s, m, h or d: that long
// before now. False for anything else.
bool ParseHistoryTime(const std::string& text, int64_t now, int64_t& when);

} // namespace kv
