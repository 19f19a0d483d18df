#include "viewer/engine/conncolumns.h"

namespace kv {

namespace {

void AppendProto(std::string& out, bool, const CConnItem& item) { out += item.IsTcp() ? "TCP" : "UDP"; }

void AppendLocal(std::string& out, bool resolve, const CConnItem& item)
{
    AppendAddressText(out, resolve, item.localAddr, item.localName);
}

void AppendLocalPort(std::string& out, bool resolve, const CConnItem& item)
{
    AppendPortText(out, resolve, item.localPort);
}

void AppendRemote(std::string& out, bool resolve, const CConnItem& item)
{
    AppendAddressText(out, resolve, item.remoteAddr, item.remoteName);
}

void AppendRemotePort(std::string& out, bool resolve, const CConnItem& item)
{
    AppendPortText(out, resolve, item.remotePort);
}

void AppendState(std::string& out, bool, const CConnItem& item) { out += TcpStateName(uint32_t(item.state)); }

} // namespace

const std::array<ConnColumn, kConnColumns>& ConnColumns()
{
    static const std::array<ConnColumn, kConnColumns> table{{
        {"Proto", 55, false, false, '\0', AppendProto},
        {"Local", 160, false, false, ' ', AppendLocal},
        {"Port", 70, true, false, ':', AppendLocalPort},
        {"Remote", 160, false, true, ' ', AppendRemote},
        {"Port", 70, true, true, ':', AppendRemotePort},
        {"Status", 90, false, true, ' ', AppendState},
    }};
    return table;
}

void AppendCellText(std::string& out, bool resolve, const CConnItem& item, int column)
{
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
        if (c.tcpOnly && !tcp)
            continue;
        if (c.joiner != '\0')
            out += c.joiner;
        c.append(out, resolve, item);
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
    out += '\n';
}

std::string CopyLine(bool resolve, const CConnItem& item)
{
    std::string line;
    line.reserve(64);
    AppendCopyLine(line, resolve, item);
    return line;
}

char ChangeMark(const CConnItem& item, bool refresh)
{
    switch (item.mark) {
    case MARK_NEW: return '+';
    case MARK_STATE: return '*';
    case MARK_DELETED: return '-';
    default: return refresh ? ' ' : '\0';
    }
}

void AppendChangeText(std::string& out, char mark, const CConnItem& item)
{
    out += mark;
    out += ' ';
    AppendRowText(out, false, item);
}

} // namespace kv
