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
#include "viewer/history/historyrecords.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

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

// Writes a watch's changes (HistoryRecorder).
class HistoryWriter : public HistoryRecorder {
public:
    explicit HistoryWriter(HistoryClock clock = HistorySystemTime, int keepDays = kHistoryKeepDaysDefault);
    ~HistoryWriter() override;
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    void SetRecordLookup(std::function<const CConnItem*(const SocketKey&)> lookup) override
    {
        m_lookup = std::move(lookup);
    }
    bool Open(const std::string& path, std::string& why) override;
    // Each change line; its transaction begins with the first change of a reading.
    void Change(const CConnItem& item, char mark) override;
    bool Commit(bool refresh = false) override;
    bool IsOpen() const override { return m_file != nullptr; }
    const std::string& Error() const override { return m_error; }
    int64_t Changes() const override { return m_changes; }

private:
    struct OpenRow {
        int64_t id; // 0: not written yet
        int64_t firstSeen;
        uint32_t state;
        std::string states;                        // the row's states and times as stored
        std::unique_ptr<HistoryConnection> record; // not written yet: its record's facts as it came
        SocketKey key;                             // the record's key in the engine's list
    };
    bool End(OpenRow& row, int64_t now); // written ended, at now
    bool Begin();
    bool Fail(const char* what);
    // ended: null while open. Its row id into id.
    // The facts a row is written with, copied out of a record: the writer keeps no
    // record of its own (in the module, a copy would share the program's names).
    static HistoryConnection Facts(const CConnItem& item);
    bool Insert(const HistoryConnection& c, bool withOwner, int64_t firstSeen, const int64_t* ended,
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

// Reads the connections of range, oldest first, handing each to each (false stops).
// False with why when the file cannot be read or is refused.
bool ReadHistory(const std::string& path, const HistoryRange& range,
                 const std::function<bool(const HistoryConnection&)>& each, std::string& why);

} // namespace kv
