/*
 * Keeps watched connections in an SQLite file and reads them back. HistoryFile decides whether a
 * file may be used and opens it, HistoryWriter turns the marks passed to Change into rows, and
 * ReadHistory walks the stored rows. A reading is one transaction: its first Change begins it and
 * Commit ends it, so Open must succeed first and Commit must follow each reading. Open connections
 * live in m_open, where an id of 0 means not yet in the file. Once the writer is open, a failed
 * write ends in Fail, which drops this state and closes the file.
 */
#include "viewer/history/historystore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kv {

namespace {

// "PLHS" in the database header's application id: the mark of our files.
constexpr int kApplicationId = 0x504c4853;
constexpr int kSchemaVersion = 1;
// Pruning looks for old rows at most this often (milliseconds).
constexpr int64_t kPruneEveryMs = 60 * 1000;
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

// A null ended marks a row still open. The protocol is 6 or 17, an address blob has 4 or 16 bytes,
// and program, pid and uid are null when not known; the index serves the pruning by end.
const char kSchema[] = "CREATE TABLE sessions(id INTEGER PRIMARY KEY, started INTEGER NOT NULL,"
                       " last_reading INTEGER NOT NULL);"
                       "CREATE TABLE connections(id INTEGER PRIMARY KEY, session INTEGER NOT NULL,"
                       " protocol INTEGER NOT NULL, local BLOB NOT NULL, local_port INTEGER NOT NULL,"
                       " remote BLOB NOT NULL, remote_port INTEGER NOT NULL, first_seen INTEGER NOT NULL,"
                       " ended INTEGER, states BLOB NOT NULL, program TEXT, pid INTEGER, uid INTEGER);"
                       "CREATE INDEX connections_ended ON connections(ended);";

// A PRAGMA's single integer; false when the file cannot be read as a database.
bool PragmaInt(sqlite3* db, const char* sql, int64_t& value)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return rc == SQLITE_ROW;
}

// The states of a row as stored: for each state its value in one byte, then the
// milliseconds since the first sighting as a base-128 number (low bits first).
void AppendState(std::string& states, uint32_t state, int64_t sinceFirst)
{
    // State 1 at 300 ms becomes 01 AC 02: the low seven bits of 300 are 2C, marked with 80 because
    // more follows, and 300 >> 7 is 2.
    states += char(uint8_t(state));
    uint64_t v = sinceFirst > 0 ? uint64_t(sinceFirst) : 0;
    // Tested after the first byte, so that 0 still writes one and DecodeStates finds a number
    // behind each state.
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        if (v)
            b |= 0x80;
        states += char(b);
    } while (v);
}

void DecodeStates(const unsigned char* p, int n, std::vector<uint32_t>& out)
{
    // Only the states are kept; the times are skipped by their high bits, so 01 AC 02 04 00 gives
    // 1 and 4. A blob cut short ends the loop without a read beyond n.
    for (int i = 0; i < n;) {
        out.push_back(p[i++]);
        while (i < n && (p[i] & 0x80))
            ++i;
        ++i;
    }
}

} // namespace

// ---------------------------------------------------------------------------

HistoryFile::~HistoryFile()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

std::string HistoryFile::Failure(const char* what) const
{
    // The message belongs to the connection's latest call, so this must run before a rollback or a
    // close.
    return std::string("the history file ") + m_path + ": " + what + ": " + (m_db ? sqlite3_errmsg(m_db) : "");
}

bool HistoryFile::Refused(const std::string& text, std::string& why)
{
    why = "the history file " + m_path + " " + text;
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    return false;
}

bool HistoryFile::Open(const std::string& path, bool write, std::string& why)
{
    m_path = path;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && (errno != ENOENT || !write))
        return Refused(std::string("cannot be opened: ") + std::strerror(errno), why);
    if (exists && !S_ISREG(st.st_mode))
        return Refused("is not a regular file", why);
    // An empty file is a new history; the size is not trusted for that (files of
    // /proc say 0): what can be read of its beginning is.
    char header[16] = {};
    std::streamsize got = 0;
    if (exists) {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open())
            return Refused(std::string("cannot be opened: ") + std::strerror(errno), why);
        // A short file fails this read, but gcount still tells what came. The test below takes all
        // 16 bytes, the 15 characters and the closing NUL, so a file of 1 to 15 bytes is refused.
        in.read(header, sizeof header);
        got = in.gcount();
    }
    bool fresh = got == 0;
    if (!fresh) {
        // Anything that does not begin as an SQLite database does is refused before
        // SQLite sees it.
        if (got != sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0)
            return Refused("is not a connection history (not an SQLite database); it is left as it is", why);
        // Looked at read-only first: a file refused is never written, not even by
        // SQLite's recovery of its log.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return Refused(std::string("cannot be opened: ") + sqlite3_errmsg(m_db), why);
        sqlite3_busy_timeout(m_db, 5000);
        int64_t id = 0, version = 0, tables = 0;
        if (!PragmaInt(m_db, "PRAGMA application_id", id) || !PragmaInt(m_db, "PRAGMA user_version", version) ||
            !PragmaInt(m_db, "SELECT count(*) FROM sqlite_master", tables))
            return Refused(std::string("is damaged (") + sqlite3_errmsg(m_db) + "); it is left as it is", why);
        // A file our writer was making when it was stopped: no table yet, no mark.
        const bool unmade = id == 0 && tables == 0;
        // For a reader such a file is a history without rows: ReadHistory sees Empty and queries
        // no table.
        if (unmade && !write) {
            m_empty = true;
            return true;
        }
        if (id != kApplicationId && !unmade)
            return Refused("belongs to another program (an SQLite database that is no connection history); it is "
                           "left as it is",
                           why);
        if (version > kSchemaVersion)
            return Refused("was written by a newer version of this program", why);
        // A file about to be written is checked as a whole first. quick_check answers with the
        // single row "ok" or with rows of faults, of which the first goes into the message.
        if (write) {
            sqlite3_stmt* s = nullptr;
            std::string result = "?";
            if (sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            else
                result = sqlite3_errmsg(m_db);
            sqlite3_finalize(s);
            if (result != "ok")
                return Refused("is damaged (" + result + "); it is left as it is", why);
            // The read-only connection cannot write, so it is closed and the path opened again
            // below; tables are made only if the file had none.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            fresh = unmade;
        } else {
            return true;
        }
    }
    // Without the create flag, a checked file that vanishes before this open gives an error
    // instead of a new empty database.
    const int flags = SQLITE_OPEN_READWRITE | (fresh ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK)
        return Refused(std::string("cannot be opened: ") + sqlite3_errmsg(m_db), why);
    sqlite3_busy_timeout(m_db, 5000);
    // The write-ahead log lets readers list while the watch writes, and a killed
    // writer loses only its open transaction; NORMAL syncs at checkpoints only.
    char* error = nullptr;
    if (sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        const std::string text = error ? error : "";
        sqlite3_free(error);
        return Refused("cannot be written: " + text, why);
    }
    if (fresh) {
        // Tables and marks go in as one transaction, so a stop halfway leaves a file with neither,
        // which the next writer takes as unmade and completes.
        const std::string make = std::string("BEGIN IMMEDIATE;") + kSchema +
                                 "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                 "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; COMMIT;";
        if (sqlite3_exec(m_db, make.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "";
            sqlite3_free(error);
            return Refused("cannot be written: " + text, why);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

HistoryWriter::HistoryWriter(HistoryClock clock, int keepDays) : m_clock(std::move(clock)), m_keepDays(keepDays) {}

HistoryWriter::~HistoryWriter()
{
    // Changes since the last Commit are still in an open transaction and would be rolled back with
    // the connection. Commit may call the lookup, which must therefore still work at this point.
    if (m_file && m_inTransaction)
        Commit();
    for (sqlite3_stmt*& s : m_stmt)
        sqlite3_finalize(s);
}

bool HistoryWriter::Open(const std::string& path, std::string& why)
{
    auto file = std::make_unique<HistoryFile>();
    if (!file->Open(path, true, why))
        return false;
    // The order must match the constants that index m_stmt: kInsert, kState, kEnd, kSession. The
    // parameter numbers are those bound in Change, Insert, End and Commit.
    const char* const sql[kCount] = {
        "INSERT INTO connections(session, protocol, local, local_port, remote, remote_port, first_seen, ended,"
        " states, program, pid, uid) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        "UPDATE connections SET states = ?2 WHERE id = ?1",
        "UPDATE connections SET ended = ?2, states = ?3 WHERE id = ?1",
        "UPDATE sessions SET last_reading = ?2 WHERE id = ?1",
    };
    for (int i = 0; i < kCount; ++i) {
        if (sqlite3_prepare_v3(file->Db(), sql[i], -1, SQLITE_PREPARE_PERSISTENT, &m_stmt[i], nullptr) != SQLITE_OK) {
            why = file->Failure("cannot be written");
            return false;
        }
    }
    const int64_t now = m_clock();
    sqlite3_stmt* s = nullptr;
    // A failed prepare leaves s null, which the next lines turn into SQLITE_ERROR. No transaction
    // is open yet, so the session row is stored at once.
    sqlite3_prepare_v2(file->Db(), "INSERT INTO sessions(started, last_reading) VALUES(?1, ?1)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, now);
    const int rc = s ? sqlite3_step(s) : SQLITE_ERROR;
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        why = file->Failure("cannot be written");
        return false;
    }
    m_session = sqlite3_last_insert_rowid(file->Db());
    m_file = std::move(file);
    m_lastPrune = now - kPruneEveryMs; // the first commit prunes
    return true;
}

bool HistoryWriter::Fail(const char* what)
{
    // The order matters: the message is read before ROLLBACK replaces it, and the statements are
    // finalized before their connection goes. Clearing m_open invalidates the rows and iterators a
    // caller holds, so after false none may be touched.
    m_error = m_file->Failure(what);
    if (m_inTransaction)
        sqlite3_exec(m_file->Db(), "ROLLBACK", nullptr, nullptr, nullptr);
    m_inTransaction = false;
    for (sqlite3_stmt*& s : m_stmt) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    m_file.reset();
    m_open.clear();
    m_unwritten.clear();
    return false;
}

bool HistoryWriter::Begin()
{
    if (m_inTransaction)
        return true;
    // IMMEDIATE takes the write lock here, so that waiting for another writer happens before the
    // first row and not in the middle of a reading.
    if (sqlite3_exec(m_file->Db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail("cannot be written");
    m_inTransaction = true;
    return true;
}

bool HistoryWriter::Step(int which)
{
    // Reset makes the statement ready for the next use but keeps its bindings, so callers bind
    // each parameter anew. After false the writer is closed.
    const int rc = sqlite3_step(m_stmt[which]);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(m_stmt[which]);
        return true;
    }
    sqlite3_reset(m_stmt[which]);
    return Fail("cannot be written");
}

std::string HistoryWriter::Key(const CConnItem& item)
{
    // Protocol, family, then each end as address and port in raw bytes. TCP over IPv6 needs the
    // reserved 38, 2 + 18 + 18, and over IPv4 14. UDP has the local end only, so another remote
    // side is still the same row.
    std::string key;
    key.reserve(38);
    key += char(item.protocol);
    key += char(item.v6);
    auto end = [&key](const CConnItem& i, bool local) {
        if (i.v6) {
            const Ipv6Bytes& a = local ? i.LocalAddr6() : i.RemoteAddr6();
            key.append(reinterpret_cast<const char*>(a.data()), a.size());
        } else {
            const uint32_t a = local ? i.localAddr : i.remoteAddr;
            key.append(reinterpret_cast<const char*>(&a), 4);
        }
        const uint16_t port = local ? i.localPort : i.remotePort;
        key.append(reinterpret_cast<const char*>(&port), 2);
    };
    end(item, true);
    if (item.IsTcp())
        end(item, false);
    return key;
}

HistoryConnection HistoryWriter::Facts(const CConnItem& item)
{
    // A copy that outlives the record it was taken from. Times and states are left out, since the
    // open row carries them.
    HistoryConnection c;
    c.tcp = item.IsTcp();
    c.v6 = item.v6;
    if (item.v6) {
        c.local = item.LocalAddr6();
        c.remote = item.RemoteAddr6();
    } else {
        std::memcpy(c.local.data(), &item.localAddr, 4);
        std::memcpy(c.remote.data(), &item.remoteAddr, 4);
    }
    c.localPort = item.localPort;
    c.remotePort = item.remotePort;
    const SocketExtra& e = item.extra.Get();
    if (e.owner == OwnerState::Found) {
        c.program = e.program.str();
        c.pid = e.pid;
    }
    if (e.dumped)
        c.uid = e.uid;
    return c;
}

bool HistoryWriter::Insert(const HistoryConnection& c, bool withOwner, int64_t firstSeen, const int64_t* ended,
                           const std::string& states, int64_t& id)
{
    // SQLITE_STATIC lets SQLite use the caller's buffers without copying; they live through the
    // Step below, and each use binds again. A null ended leaves the row open.
    sqlite3_stmt* s = m_stmt[kInsert];
    sqlite3_bind_int64(s, 1, m_session);
    sqlite3_bind_int(s, 2, c.tcp ? 6 : 17);
    // The blob's length is the only record of the address family: ReadHistory takes 16 bytes as
    // IPv6.
    const int addressBytes = c.v6 ? 16 : 4;
    sqlite3_bind_blob(s, 3, c.local.data(), addressBytes, SQLITE_STATIC);
    sqlite3_bind_blob(s, 5, c.remote.data(), addressBytes, SQLITE_STATIC);
    sqlite3_bind_int(s, 4, c.localPort);
    sqlite3_bind_int(s, 6, c.remotePort);
    sqlite3_bind_int64(s, 7, firstSeen);
    if (ended)
        sqlite3_bind_int64(s, 8, *ended);
    else
        sqlite3_bind_null(s, 8);
    sqlite3_bind_blob(s, 9, states.data(), int(states.size()), SQLITE_STATIC);
    if (withOwner && !c.program.empty()) {
        sqlite3_bind_text(s, 10, c.program.c_str(), int(c.program.size()), SQLITE_STATIC);
        sqlite3_bind_int(s, 11, c.pid);
    } else {
        sqlite3_bind_null(s, 10);
        sqlite3_bind_null(s, 11);
    }
    if (withOwner && c.uid >= 0)
        sqlite3_bind_int64(s, 12, c.uid);
    else
        sqlite3_bind_null(s, 12);
    if (!Step(kInsert))
        return false;
    id = sqlite3_last_insert_rowid(m_file->Db());
    return true;
}

// The marks are ' ' for a listed row, '+' for a new one, '*' for a changed one and '-' for one
// gone. Nothing is returned: a failed write shows in the next Commit, which then finds no file and
// an error.
void HistoryWriter::Change(const CConnItem& item, char mark)
{
    if (!m_file || !Begin())
        return;
    ++m_changes;
    const int64_t now = m_clock();
    std::string key = Key(item);
    const auto it = m_open.find(key);
    const uint32_t state = item.IsTcp() ? uint32_t(item.state) : 0;
    if (it == m_open.end()) {
        // A row first met: the first fill's, a new one, or one whose start this
        // watch did not see (a change or an end told first).
        std::string states;
        AppendState(states, state, 0);
        // An end without a known start is stored at once, with first_seen and ended both now; no
        // later update needs its id.
        if (mark == '-') {
            int64_t id = 0;
            Insert(Facts(item), true, now, &now, states, id);
            return;
        }
        // Written at the end of the reading, with its owner, or at its end if that
        // comes first: a connection born and ended between two readings is one row
        // written once.
        m_unwritten.push_back(key);
        m_open.emplace(std::move(key), OpenRow{0, now, state, std::move(states),
                                               std::make_unique<HistoryConnection>(Facts(item)), item.Key()});
        return;
    }
    OpenRow& row = it->second;
    if (mark == ' ')
        return; // a refresh lists it again: nothing new
    if (mark == '+') {
        // The same ends again: the earlier connection ended unseen between readings.
        // Its record may be gone: the new one gives the ends, and no owner.
        if (row.id == 0) {
            if (!Insert(Facts(item), false, row.firstSeen, &now, row.states, row.id))
                return;
        } else {
            sqlite3_stmt* s = m_stmt[kEnd];
            sqlite3_bind_int64(s, 1, row.id);
            sqlite3_bind_int64(s, 2, now);
            sqlite3_bind_blob(s, 3, row.states.data(), int(row.states.size()), SQLITE_STATIC);
            if (!Step(kEnd))
                return;
        }
        // The entry is reused for the new connection: a fresh start time, from which its state
        // offsets count, and id 0 so that a second row is written.
        std::string states;
        AppendState(states, state, 0);
        row = OpenRow{0, now, state, std::move(states), std::make_unique<HistoryConnection>(Facts(item)), item.Key()};
        m_unwritten.push_back(it->first);
        return;
    }
    // An unchanged '*' brings nothing to store, while '-' goes on to close the row whether or not
    // the state changed.
    if (state != row.state) {
        AppendState(row.states, state, now - row.firstSeen);
        row.state = state;
    } else if (mark == '*') {
        return;
    }
    if (row.id == 0) {
        // Not written yet: it is written whole, ended or at the end of the reading.
        if (mark == '-') {
            int64_t id = 0;
            Insert(Facts(item), true, row.firstSeen, &now, row.states, id);
            if (m_file)
                m_open.erase(it);
        }
        return;
    }
    sqlite3_stmt* s = m_stmt[mark == '-' ? kEnd : kState];
    sqlite3_bind_int64(s, 1, row.id);
    if (mark == '-') {
        sqlite3_bind_int64(s, 2, now);
        // Copied by SQLite, because the erase below frees row.states before the step runs. The
        // erase comes first since a failing Step clears m_open and the iterator with it.
        sqlite3_bind_blob(s, 3, row.states.data(), int(row.states.size()), SQLITE_TRANSIENT);
        m_open.erase(it);
        Step(kEnd);
    } else {
        sqlite3_bind_blob(s, 2, row.states.data(), int(row.states.size()), SQLITE_STATIC);
        Step(kState);
    }
}

void HistoryWriter::Prune(int64_t now)
{
    m_lastPrune = now;
    if (m_keepDays <= 0)
        return;
    // Seven days give 7 * 86400000 = 604800000 ms; a row that ended exactly at the cutoff stays.
    const int64_t cutoff = now - m_keepDays * kDayMs;
    // Ended rows by their end; rows left open by an earlier watch by that watch's
    // last reading.
    const char* const sql[] = {"DELETE FROM connections WHERE ended < ?1",
                               "DELETE FROM connections WHERE ended IS NULL AND session IN"
                               " (SELECT id FROM sessions WHERE last_reading < ?1 AND id <> ?2)"};
    for (const char* text : sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_file->Db(), text, -1, &s, nullptr) != SQLITE_OK) {
            Fail("cannot be pruned");
            return;
        }
        sqlite3_bind_int64(s, 1, cutoff);
        // Only the second statement names ?2: it spares this session's rows, which are open now.
        if (sqlite3_bind_parameter_count(s) > 1)
            sqlite3_bind_int64(s, 2, m_session);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) {
            Fail("cannot be pruned");
            return;
        }
    }
}

bool HistoryWriter::End(OpenRow& row, int64_t now)
{
    // A row not yet written still holds its record, taken at the change line, and goes in whole as
    // one ended row.
    if (row.id == 0) {
        int64_t id = 0;
        return Insert(*row.record, true, row.firstSeen, &now, row.states, id);
    }
    sqlite3_stmt* s = m_stmt[kEnd];
    sqlite3_bind_int64(s, 1, row.id);
    sqlite3_bind_int64(s, 2, now);
    sqlite3_bind_blob(s, 3, row.states.data(), int(row.states.size()), SQLITE_STATIC);
    return Step(kEnd);
}

bool HistoryWriter::Commit(bool refresh)
{
    // Without a file this is fine before any failure, but false once Fail has left its text in
    // m_error.
    if (!m_file)
        return m_error.empty();
    // Also begun when the reading brought no change, since last_reading moves on each time.
    if (!Begin())
        return false;
    const int64_t now = m_clock();
    if (refresh && m_lookup) {
        // A refresh takes the records of connections gone off the list without a
        // "-" line: an open row whose record is no longer there has ended.
        for (auto it = m_open.begin(); it != m_open.end();) {
            OpenRow& row = it->second;
            if (m_lookup(row.key)) {
                ++it;
                continue;
            }
            if (!End(row, now))
                return false;
            it = m_open.erase(it);
        }
    }
    // The rows still open that this reading brought, with the owners read after
    // the walk.
    for (const std::string& key : m_unwritten) {
        // A key can stand here twice after a second '+', or for a row that ended within the
        // reading; a missing row or a written id skips it.
        const auto it = m_open.find(key);
        if (it == m_open.end() || it->second.id != 0)
            continue;
        OpenRow& row = it->second;
        // The live record may have gained its owner since the change line; the copy serves when it
        // is gone or no lookup is set.
        const CConnItem* live = m_lookup ? m_lookup(row.key) : nullptr;
        if (!Insert(live ? Facts(*live) : *row.record, true, row.firstSeen, nullptr, row.states, row.id))
            return false;
        row.record.reset();
    }
    m_unwritten.clear();
    // last_reading stands in for the end of rows left open, both in ReadHistory and in Prune.
    sqlite3_stmt* s = m_stmt[kSession];
    sqlite3_bind_int64(s, 1, m_session);
    sqlite3_bind_int64(s, 2, now);
    if (!Step(kSession))
        return false;
    if (now - m_lastPrune >= kPruneEveryMs) {
        Prune(now);
        if (!m_file)
            return false;
    }
    // m_inTransaction is still set here, so Fail rolls back after a failed COMMIT.
    if (sqlite3_exec(m_file->Db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail("cannot be written");
    m_inTransaction = false;
    return true;
}

// ---------------------------------------------------------------------------

bool ReadHistory(const std::string& path, const HistoryRange& range,
                 const std::function<bool(const HistoryConnection&)>& each, std::string& why)
{
    HistoryFile file;
    if (!file.Open(path, false, why))
        return false;
    if (file.Empty())
        return true;
    sqlite3_stmt* s = nullptr;
    // A row counts if its span touches the range: with since 100 and until 200, one seen from 50
    // to 150 is listed, one first seen at 201 is not. Open rows end at their session's last
    // reading.
    const char sql[] = "SELECT c.id, c.protocol, c.local, c.local_port, c.remote, c.remote_port, c.first_seen,"
                       " c.ended, c.states, c.program, c.pid, c.uid, s.last_reading"
                       " FROM connections c JOIN sessions s ON s.id = c.session"
                       " WHERE c.first_seen <= ?2 AND coalesce(c.ended, s.last_reading) >= ?1"
                       " ORDER BY c.first_seen, c.id";
    if (sqlite3_prepare_v2(file.Db(), sql, -1, &s, nullptr) != SQLITE_OK) {
        why = file.Failure("cannot be read");
        return false;
    }
    sqlite3_bind_int64(s, 1, range.since);
    sqlite3_bind_int64(s, 2, range.until);
    int rc;
    bool more = true;
    while (more && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        HistoryConnection c;
        c.id = sqlite3_column_int64(s, 0);
        c.tcp = sqlite3_column_int(s, 1) == 6;
        // A blob of any other length is not copied, which leaves the address all zero and keeps
        // the memcpy within the 16-byte arrays.
        const int localBytes = sqlite3_column_bytes(s, 2);
        const int remoteBytes = sqlite3_column_bytes(s, 4);
        c.v6 = localBytes == 16;
        if (localBytes == 4 || localBytes == 16)
            std::memcpy(c.local.data(), sqlite3_column_blob(s, 2), size_t(localBytes));
        if (remoteBytes == 4 || remoteBytes == 16)
            std::memcpy(c.remote.data(), sqlite3_column_blob(s, 4), size_t(remoteBytes));
        c.localPort = uint16_t(sqlite3_column_int(s, 3));
        c.remotePort = uint16_t(sqlite3_column_int(s, 5));
        c.firstSeen = sqlite3_column_int64(s, 6);
        c.ended = sqlite3_column_type(s, 7) != SQLITE_NULL;
        c.lastSeen = c.ended ? sqlite3_column_int64(s, 7) : sqlite3_column_int64(s, 12);
        DecodeStates(static_cast<const unsigned char*>(sqlite3_column_blob(s, 8)), sqlite3_column_bytes(s, 8),
                     c.states);
        if (sqlite3_column_type(s, 9) != SQLITE_NULL) {
            c.program = reinterpret_cast<const char*>(sqlite3_column_text(s, 9));
            c.pid = sqlite3_column_int(s, 10);
        }
        if (sqlite3_column_type(s, 11) != SQLITE_NULL)
            c.uid = sqlite3_column_int64(s, 11);
        more = each(c);
    }
    // A stop asked for by each leaves more false and counts as success. For a real failure the
    // message is taken before the statement is finalized.
    if (more && rc != SQLITE_DONE) {
        why = file.Failure("cannot be read");
        sqlite3_finalize(s);
        return false;
    }
    sqlite3_finalize(s);
    return true;
}

} // namespace kv
