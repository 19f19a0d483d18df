/*
 * Produces the text of connection rows, as single cells, copied lines and change log lines.
 * ConnColumns holds one table whose entries pair a column's title and layout with the function
 * that appends its text. AppendCellText uses one entry, while AppendRowText walks the table and
 * joins the cells before the first extra column into one line, on which the copy and change lines
 * are built. The Append functions add to the caller's string and keep what it already holds.
 */
#include "viewer/engine/conncolumns.h"

#include "viewer/engine/socketextra.h"

#include "common/netowner/netowner.h"

namespace kv {

namespace {

void AppendProto(std::string& out, bool, const CConnItem& item) { out += item.IsTcp() ? "TCP" : "UDP"; }

void AppendLocal(std::string& out, bool resolve, const CConnItem& item)
{
    AppendAddressText(out, resolve, item.LocalAddress(), item.localName);
}

void AppendLocalPort(std::string& out, bool resolve, const CConnItem& item)
{
    AppendPortText(out, resolve, item.localPort);
}

void AppendRemote(std::string& out, bool resolve, const CConnItem& item)
{
    AppendAddressText(out, resolve, item.RemoteAddress(), item.remoteName);
}

void AppendRemotePort(std::string& out, bool resolve, const CConnItem& item)
{
    // An unknown peer port shows as a star whether or not names are resolved.
    if (item.peerPortUnknown)
        out += '*';
    else
        AppendPortText(out, resolve, item.remotePort);
}

void AppendState(std::string& out, bool, const CConnItem& item) { out += TcpStateName(uint32_t(item.state)); }

void AppendProcess(std::string& out, bool, const CConnItem& item) { AppendOwnerText(out, item.extra.Get()); }

// The figures: empty for a socket the kernel gave none for.
template <class F>
void AppendFigure(std::string& out, const CConnItem& item, F get)
{
    // Zero can be a real figure, so a missing one is told by the known flag and leaves the cell
    // empty.
    if (item.extra.Get().Figures().known)
        get(out, item.extra.Get().Figures());
}

void AppendRtt(std::string& out, bool, const CConnItem& item)
{
    AppendFigure(out, item, [](std::string& o, const TcpFigures& f) { AppendRttText(o, f.rttUs); });
}

void AppendRttVar(std::string& out, bool, const CConnItem& item)
{
    AppendFigure(out, item, [](std::string& o, const TcpFigures& f) { AppendRttText(o, f.rttVarUs); });
}

void AppendRetrans(std::string& out, bool, const CConnItem& item)
{
    AppendFigure(out, item, [](std::string& o, const TcpFigures& f) { AppendCountText(o, f.retrans); });
}

void AppendSent(std::string& out, bool, const CConnItem& item)
{
    AppendFigure(out, item, [](std::string& o, const TcpFigures& f) { AppendCountText(o, f.bytesSent); });
}

void AppendReceived(std::string& out, bool, const CConnItem& item)
{
    AppendFigure(out, item, [](std::string& o, const TcpFigures& f) { AppendCountText(o, f.bytesReceived); });
}

// The rates: empty until two readings of the socket were had.
void AppendSendRate(std::string& out, bool, const CConnItem& item)
{
    // Rates have a flag of their own, so a socket can show its other figures while these cells are
    // still empty.
    if (item.extra.Get().Figures().rateKnown)
        AppendCountText(out, item.extra.Get().Figures().sendRate);
}

void AppendReceiveRate(std::string& out, bool, const CConnItem& item)
{
    if (item.extra.Get().Figures().rateKnown)
        AppendCountText(out, item.extra.Get().Figures().receiveRate);
}

void AppendPeerAs(std::string& out, bool, const CConnItem& item)
{
    const NetOwners& owners = NetOwners::Shared();
    if (!owners.HasAs())
        return;
    NetOwner owner;
    owners.AsFile().Lookup(item.RemoteAddress(), owner);
    out += AsText(owner);
}

void AppendCountry(std::string& out, bool, const CConnItem& item)
{
    if (NetOwners::Shared().HasCountry())
        out += NetOwners::Shared().Country(item.RemoteAddress());
}

} // namespace

const std::array<ConnColumn, kConnColumns>& ConnColumns()
{
    // An entry's place here is the column number that AppendCellText takes. The extra columns have
    // to stay last: AppendRowText stops at the first of them, so a plain column placed after it
    // would be missing from copied and logged rows. A joiner of '\0' writes nothing, and ':' ties
    // a port to the address before it.
    static const std::array<ConnColumn, kConnColumns> table{{
        {"Proto", 55, false, false, '\0', false, AppendProto},
        {"Local", 160, false, false, ' ', true, AppendLocal},
        {"Port", 70, true, false, ':', false, AppendLocalPort},
        {"Remote", 160, false, true, ' ', true, AppendRemote},
        {"Port", 70, true, true, ':', false, AppendRemotePort},
        {"Status", 90, false, true, ' ', false, AppendState},
        {"Process", 90, false, false, ' ', false, AppendProcess, true},
        {"RTT ms", 70, true, true, ' ', false, AppendRtt, true},
        {"RTT var", 70, true, true, ' ', false, AppendRttVar, true},
        {"Retrans", 60, true, true, ' ', false, AppendRetrans, true},
        {"Sent", 90, true, true, ' ', false, AppendSent, true},
        {"Received", 90, true, true, ' ', false, AppendReceived, true},
        {"Send/s", 80, true, true, ' ', false, AppendSendRate, true},
        {"Recv/s", 80, true, true, ' ', false, AppendReceiveRate, true},
        {"Peer AS", 160, false, true, ' ', false, AppendPeerAs, true},
        {"Country", 60, false, true, ' ', false, AppendCountry, true},
    }};
    return table;
}

void AppendCellText(std::string& out, bool resolve, const CConnItem& item, int column)
{
    // Tested before the cast below, which would turn -1 into a huge index; out is left as it was.
    if (column < 0 || column >= kConnColumns)
        return;
    const ConnColumn& c = ConnColumns()[size_t(column)];
    if (c.tcpOnly && !item.IsTcp())
        return;
    c.append(out, resolve, item);
}

std::string CellText(bool resolve, const CConnItem& item, int column)
{
    std::string text;
    AppendCellText(text, resolve, item, column);
    return text;
}

void AppendRowText(std::string& out, bool resolve, const CConnItem& item)
{
    const bool tcp = item.IsTcp();
    for (const ConnColumn& c : ConnColumns()) {
        if (c.extra)
            break;
        // Skipped before the joiner is written, so a row that is not TCP gets no stray separators.
        if (c.tcpOnly && !tcp)
            continue;
        if (c.joiner != '\0')
            out += c.joiner;
        // Taken after the joiner, so that the bracket lands before the address and not before the
        // space.
        const size_t start = out.size();
        c.append(out, resolve, item);
        // Only a numeric IPv6 address holds a colon: names and "*" never do.
        if (c.bracketsV6 && item.v6 && out.find(':', start) != std::string::npos) {
            // After "TCP " start is 4, so "TCP ::1" becomes "TCP [::1]", and a port column can
            // then add ":22" without being read as part of the address.
            out.insert(out.begin() + std::ptrdiff_t(start), '[');
            out += ']';
        }
    }
}

std::string RowText(bool resolve, const CConnItem& item)
{
    std::string text;
    text.reserve(64);
    AppendRowText(text, resolve, item);
    return text;
}

void AppendCopyLine(std::string& out, bool resolve, const CConnItem& item)
{
    AppendRowText(out, resolve, item);
    // The break ends the row, so several rows can be appended to one string.
    out += '\n';
}

std::string CopyLine(bool resolve, const CConnItem& item)
{
    std::string line;
    line.reserve(64);
    AppendCopyLine(line, resolve, item);
    return line;
}

std::string PeerOwnerTip(const CConnItem& item)
{
    // A row that is not TCP gets an empty tip, and no owner is looked up for it.
    if (!item.IsTcp())
        return {};
    const NetOwner owner = NetOwners::Shared().Lookup(item.RemoteAddress());
    std::string tip = AsText(owner);
    auto line = [&tip](const std::string& text) {
        // The break goes only between lines, so an empty AS text leaves no blank first line.
        if (!tip.empty())
            tip += '\n';
        tip += text;
    };
    if (!owner.network.empty())
        line("Network " + owner.network);
    // Code "DE" with the name "Germany" gives "Country Germany (DE)"; without a name the code
    // stands alone.
    if (!owner.country.empty())
        line("Country " + (owner.countryName.empty() ? owner.country : owner.countryName + " (" + owner.country + ")"));
    return tip;
}

char ChangeMark(const CConnItem& item, bool refresh)
{
    switch (item.mark) {
    case MARK_NEW: return '+';
    case MARK_STATE: return '*';
    case MARK_DELETED: return '-';
    // For an unmarked row the space keeps the mark's place in a refresh; otherwise '\0' says that
    // there is no mark.
    default: return refresh ? ' ' : '\0';
    }
}

void AppendChangeText(std::string& out, char mark, const CConnItem& item)
{
    // Written as given, so a '\0' from ChangeMark has to be handled before this call. The row text
    // is built with resolve off, whatever the caller shows elsewhere.
    out += mark;
    out += ' ';
    AppendRowText(out, false, item);
}

} // namespace kv
