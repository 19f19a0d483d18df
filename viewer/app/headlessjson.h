#pragma once
// Portlume's JSON forms, written straight into the output as the rows come: the
// --once document and the lines of --watch --json. The bytes are those Qt's JSON
// classes give for the same values (keys in sorted order, Qt's escapes, four blanks
// a level or compact), so no row is ever an object tree and no document is held
// whole.
#include "viewer/engine/connitem.h"
#include "viewer/engine/programrates.h"
#include "viewer/engine/viewoptions.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A JSON text made in order into out, which may be emptied between two calls (the
// text already made has gone to the reader). The caller gives an object's keys in
// sorted order, as Qt writes them.
class JsonWriter {
public:
    // compact: one line without blanks; otherwise indented as a document.
    JsonWriter(std::string& out, bool compact) : m_out(out), m_compact(compact) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // The next member's key: plain ASCII, written as given.
    void Key(std::string_view key);
    // Text as UTF-8; bytes that are not UTF-8 become U+FFFD, as in Qt.
    void String(std::string_view text);
    void Number(int64_t value);
    void Bool(bool value);
    void Null();

private:
    void BeforeValue();
    void Indent(int depth);
    void Open(char bracket);
    void Close(char bracket);

    static constexpr int kMaxDepth = 8;
    std::string& m_out;
    const bool m_compact;
    int m_depth = 0;
    bool m_afterKey = false;     // a member's value is due
    int m_count[kMaxDepth] = {}; // members or elements so far, per open level
};

// A string value as Qt writes it: quoted and escaped, appended to out.
void AppendJsonString(std::string& out, std::string_view text);

// What --processes and --details add to a row.
// asn and country: the peer's AS and country from the shared databases
// (NetOwners::Shared()), asked for by --asn-db and --country-db.
struct RowExtras {
    bool processes = false, details = false;
    bool asn = false, country = false;
};

// The address whose owner the AS and country fields tell: a TCP row's remote end;
// false for a UDP row, which has none.
bool PeerAddress(const CConnItem& item, HostAddress& out);

// One row's object at the writer's place: protocol, family, the ends, the state,
// and what extras add. A watch's line gives its change ("new") and time too.
void WriteRowJson(JsonWriter& w, bool resolve, const CConnItem& item, RowExtras extras, const char* change = nullptr,
                  std::string_view time = {});

// The --once document: Begin before the first row, Row for each, End after the
// last; each writes only its own part, so the rows can go out as they come.
class OnceJson {
public:
    OnceJson(std::string& out, bool resolve, RowExtras extras) : m_w(out, false), m_resolve(resolve), m_extras(extras)
    {
    }
    // host: another host's address, or null for this computer's tables.
    void Begin(const std::string* host);
    void Row(const CConnItem& item) { WriteRowJson(m_w, m_resolve, item, m_extras); }
    // totals: with --processes and --details, each program's rates ("totals").
    void End(const ViewOptions& settings, std::string_view start, const std::vector<ProgramTotal>* totals = nullptr);

private:
    JsonWriter m_w;
    const bool m_resolve;
    const RowExtras m_extras;
};

} // namespace kv
