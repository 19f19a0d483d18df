/*
 * Links stored connections with the viewer's live records: a past connection is rebuilt as a
 * CConnItem, and the times typed for a listing become milliseconds since the epoch, the unit the
 * stored times use.
 */
#include "viewer/history/historyrecords.h"

#include "viewer/engine/socketextra.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <cstring>
#include <ctime>

namespace kv {

namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

} // namespace

int64_t HistorySystemTime()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void HistoryItem(const HistoryConnection& c, CConnItem& item)
{
    item.protocol = c.tcp ? PROTO_TCP : PROTO_UDP;
    if (c.v6) {
        item.SetIpv6(c.local, c.remote);
    } else {
        std::memcpy(&item.localAddr, c.local.data(), 4);
        std::memcpy(&item.remoteAddr, c.remote.data(), 4);
    }
    item.localPort = c.localPort;
    item.remotePort = c.remotePort;
    // The last state seen stands for the connection; UDP, or a row without states, gets 0.
    item.state = c.tcp && !c.states.empty() ? int(c.states.back()) : 0;
    if (!c.program.empty()) {
        SocketExtra& e = item.extra.Make();
        e.owner = OwnerState::Found;
        e.pid = c.pid;
        e.program = c.program;
    }
}

bool ParseHistoryTime(const std::string& text, int64_t now, int64_t& when)
{
    static const QRegularExpression ago("^([0-9]{1,9})([smhd])$");
    static const QRegularExpression epoch("^@([0-9]{1,12})$");
    const QString t = QString::fromUtf8(text.c_str()).trimmed();
    if (t == QLatin1String("now")) {
        when = now;
        return true;
    }
    if (const auto m = ago.match(t); m.hasMatch()) {
        // Nine digits at most, so even 999999999 days in milliseconds fit 64 bits. "90m" gives 90
        // * 60000 = 5400000 ms before now.
        const int64_t n = m.captured(1).toLongLong();
        const char unit = m.captured(2).at(0).toLatin1();
        const int64_t ms = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : kDayMs;
        when = now - n * ms;
        return true;
    }
    if (const auto m = epoch.match(t); m.hasMatch()) {
        when = m.captured(1).toLongLong() * 1000;
        return true;
    }
    QString iso = t;
    // Qt's ISO format wants a T between date and time; position 10 is the one after "2026-12-30".
    if (iso.size() > 10 && iso.at(10) == QLatin1Char(' '))
        iso[10] = QLatin1Char('T');
    QDateTime dt = QDateTime::fromString(iso, Qt::ISODateWithMs);
    // A bare date means the start of that local day, which need not be 00:00 where the clocks
    // change at midnight.
    if (!dt.isValid() && iso.size() == 10) {
        const QDate d = QDate::fromString(iso, Qt::ISODate);
        if (d.isValid())
            dt = d.startOfDay();
    }
    if (!dt.isValid())
        return false;
    when = dt.toMSecsSinceEpoch();
    return true;
}

} // namespace kv
