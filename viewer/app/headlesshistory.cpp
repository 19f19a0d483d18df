#include "viewer/app/headlesshistory.h"

#include "viewer/app/headlessjson.h"
#include "common/platform/cliusage.h"
#include "viewer/engine/connfilter.h"
#include "viewer/engine/socketextra.h"
#include "viewer/history/historymodule.h"

#include <QDateTime>

#include <cstdio>
#include <vector>

namespace kv {

namespace {

// "2026-12-30 22:05:01", local time.
std::string LocalTime(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

void AppendStates(std::string& out, const std::vector<uint32_t>& states, char separator)
{
    for (size_t i = 0; i < states.size(); ++i) {
        if (i)
            out += separator;
        out += TcpStateName(states[i]);
    }
}

// FIRST LAST PROTOCOL local [remote STATES] [open] OWNER
void AppendLine(std::string& out, const HistoryConnection& c, const CConnItem& item)
{
    out += LocalTime(c.firstSeen);
    out += ' ';
    out += LocalTime(c.lastSeen);
    out += ' ';
    std::string row = item.GetLogText();
    if (item.IsTcp()) {
        row.erase(row.rfind(' ')); // the last state: the list of states follows
        out += row;
        out += ' ';
        AppendStates(out, c.states, ',');
    } else {
        out += row;
    }
    if (!c.ended)
        out += " open";
    out += ' ';
    if (!c.program.empty())
        AppendOwnerText(out, item.extra.Get());
    else if (c.uid >= 0)
        out += "uid " + std::to_string(c.uid);
    else
        out += '-';
    out += '\n';
}

void WriteJson(JsonWriter& w, const HistoryConnection& c, const CConnItem& item)
{
    w.BeginObject();
    w.Key("connection");
    WriteRowJson(w, false, item, RowExtras{true, false});
    w.Key("ended");
    w.Bool(c.ended);
    w.Key("firstSeen");
    w.String(IsoTimeStamp(QDateTime::fromMSecsSinceEpoch(c.firstSeen)).toStdString());
    w.Key("lastSeen");
    w.String(IsoTimeStamp(QDateTime::fromMSecsSinceEpoch(c.lastSeen)).toStdString());
    w.Key("states");
    w.BeginArray();
    if (c.tcp)
        for (uint32_t s : c.states)
            w.String(TcpStateName(s));
    w.EndArray();
    w.Key("uid");
    if (c.uid >= 0)
        w.Number(c.uid);
    else
        w.Null();
    w.EndObject();
}

} // namespace

int ListHistory(const HistoryListing& listing)
{
    const int64_t now = HistorySystemTime();
    HistoryRange range;
    for (const auto& [text, bound, name] :
         {std::tuple{&listing.since, &range.since, "--since"}, std::tuple{&listing.until, &range.until, "--until"}}) {
        if (!text->empty() && !ParseHistoryTime(*text, now, *bound))
            return UsageError("portlume", std::string(name) +
                                              " needs a time: 2026-12-30 22:05, @SECONDS, or N with s, m, h or d "
                                              "(that long ago)");
    }
    const ConnFilter filter(listing.filter);
    std::string out;
    JsonWriter json(out, false);
    if (listing.json) {
        json.BeginObject();
        json.Key("connections");
        json.BeginArray();
    }
    bool written = true;
    std::string why;
    const bool read = ReadHistoryFile(
        listing.file, range,
        [&](const HistoryConnection& c) {
            CConnItem item;
            HistoryItem(c, item);
            if (!filter.Empty() && !filter.Matches(item, ConnSearchText(false, item, true)))
                return true;
            if (listing.json)
                WriteJson(json, c, item);
            else
                AppendLine(out, c, item);
            if (out.size() >= 64 * 1024) {
                written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
                out.clear();
            }
            return written;
        },
        why);
    if (listing.json && read) {
        json.EndArray();
        json.Key("program");
        json.String("portlume");
        json.Key("schema");
        json.Number(1);
        json.EndObject();
        out += '\n';
    }
    if (written && !out.empty())
        written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
    written = written && std::fflush(stdout) == 0;
    if (!read) {
        std::fprintf(stderr, "portlume: %s\n", why.c_str());
        return 1;
    }
    if (!written) {
        std::perror("portlume: cannot write to standard output");
        return 1;
    }
    return 0;
}

} // namespace kv
