#include "viewer/app/headlessjson.h"

#include "common/netowner/netowner.h"

#include "viewer/engine/conncolumns.h"
#include "viewer/engine/socketextra.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

namespace kv {

void AppendJsonString(std::string& out, std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Bytes that are not UTF-8 are replaced as Qt's decoder replaces them:
            // its own writer makes such a string.
            const QByteArray quoted = QJsonDocument(QJsonArray{QString::fromUtf8(text.data(), qsizetype(text.size()))})
                                          .toJson(QJsonDocument::Compact);
            out.append(quoted.constData() + 1, size_t(quoted.size()) - 2); // without the brackets
            return;
        }
    }
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void JsonWriter::Indent(int depth)
{
    if (!m_compact)
        m_out.append(size_t(4 * depth), ' ');
}

// An element of an array starts on a line of its own; a member's value follows
// its key.
void JsonWriter::BeforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_depth == 0)
        return;
    if (m_count[m_depth - 1]++ > 0)
        m_out += m_compact ? "," : ",\n";
    Indent(m_depth);
}

void JsonWriter::Key(std::string_view key)
{
    if (m_count[m_depth - 1]++ > 0)
        m_out += m_compact ? "," : ",\n";
    Indent(m_depth);
    m_out += '"';
    m_out += key;
    m_out += m_compact ? "\":" : "\": ";
    m_afterKey = true;
}

void JsonWriter::Open(char bracket)
{
    BeforeValue();
    m_out += bracket;
    if (!m_compact)
        m_out += '\n';
    m_count[m_depth++] = 0;
}

void JsonWriter::Close(char bracket)
{
    --m_depth;
    if (!m_compact && m_count[m_depth] > 0)
        m_out += '\n';
    Indent(m_depth);
    m_out += bracket;
    if (m_depth == 0 && !m_compact)
        m_out += '\n'; // a document ends with its line
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::String(std::string_view text)
{
    BeforeValue();
    AppendJsonString(m_out, text);
}

void JsonWriter::Number(int64_t value)
{
    BeforeValue();
    m_out += std::to_string(value);
}

void JsonWriter::Bool(bool value)
{
    BeforeValue();
    m_out += value ? "true" : "false";
}

void JsonWriter::Null()
{
    BeforeValue();
    m_out += "null";
}

namespace {

// One end of a row: the numeric address (dotted, or the compressed IPv6 form) and
// port, and the names when looked up. A peer port the kernel no longer knew is null.
void WriteEndpoint(JsonWriter& w, bool resolve, const HostAddress& address, int port, bool portKnown, bool resolved,
                   const HostName& name)
{
    char text[kIpv6TextMax];
    const char* end = address.IsV6() ? PutIpv6(text, address.bytes) : PutDotted(text, address.V4());
    w.BeginObject();
    w.Key("address");
    w.String(std::string_view(text, size_t(end - text)));
    w.Key("name");
    if (resolve && resolved && !name.empty())
        w.String(name.str());
    else
        w.Null();
    w.Key("port");
    if (portKnown)
        w.Number(port);
    else
        w.Null();
    w.Key("service");
    const std::string* service = resolve && port != 0 ? ServiceName(port) : nullptr;
    if (service)
        w.String(*service);
    else
        w.Null();
    w.EndObject();
}

} // namespace

bool PeerAddress(const CConnItem& item, HostAddress& out)
{
    if (!item.IsTcp())
        return false;
    out = item.RemoteAddress();
    return true;
}

void WriteRowJson(JsonWriter& w, bool resolve, const CConnItem& item, RowExtras extras, const char* change,
                  std::string_view time)
{
    w.BeginObject();
    NetOwner owner;
    if (extras.asn || extras.country) {
        HostAddress peer;
        if (PeerAddress(item, peer))
            owner = NetOwners::Shared().Lookup(peer, NetOwnerFile::Detail::Names);
    }
    auto stringOrNull = [&w](const std::string& text) {
        if (text.empty())
            w.Null();
        else
            w.String(text);
    };
    if (extras.asn) {
        w.Key("asName");
        stringOrNull(owner.HasAs() ? owner.asName : std::string());
        w.Key("asn");
        if (owner.HasAs())
            w.Number(owner.asn);
        else
            w.Null();
    }
    if (change) {
        w.Key("change");
        w.String(change);
    }
    if (extras.country) {
        w.Key("country");
        stringOrNull(owner.country);
    }
    w.Key("family");
    w.String(item.v6 ? "ipv6" : "ipv4");
    w.Key("local");
    WriteEndpoint(w, resolve, item.LocalAddress(), item.localPort, true, item.localResolved, item.localName);
    const SocketExtra& e = item.extra.Get();
    if (extras.processes) {
        w.Key("process");
        if (e.owner == OwnerState::Found) {
            w.BeginObject();
            w.Key("container"); // its container or service, or null
            if (e.container.empty())
                w.Null();
            else
                w.String(e.container.str());
            w.Key("name");
            w.String(e.program.str());
            w.Key("pid");
            w.Number(e.pid);
            w.EndObject();
        } else {
            w.Null();
            w.Key("processUnknown");
            const std::string why = OwnerReason(e);
            if (why.empty())
                w.Null();
            else
                w.String(why);
        }
    }
    w.Key("protocol");
    w.String(item.IsTcp() ? "tcp" : "udp");
    if (item.IsTcp()) {
        w.Key("remote");
        WriteEndpoint(w, resolve, item.RemoteAddress(), item.remotePort, !item.peerPortUnknown, item.remoteResolved,
                      item.remoteName);
        w.Key("state");
        w.String(TcpStateName(uint32_t(item.state)));
    }
    if (extras.details && item.IsTcp()) {
        w.Key("tcpInfo");
        const TcpFigures& f = e.Figures();
        if (f.known) {
            w.BeginObject();
            w.Key("bytesReceived");
            w.Number(int64_t(f.bytesReceived));
            w.Key("bytesSent");
            w.Number(int64_t(f.bytesSent));
            // The rates since the socket's last reading: null at its first.
            const auto rate = [&w, &f](uint64_t value) {
                if (f.rateKnown)
                    w.Number(int64_t(value));
                else
                    w.Null();
            };
            w.Key("receiveBytesPerSecond");
            rate(f.receiveRate);
            w.Key("retransmissions");
            w.Number(f.retrans);
            w.Key("rttUs");
            w.Number(f.rttUs);
            w.Key("rttVarUs");
            w.Number(f.rttVarUs);
            w.Key("sendBytesPerSecond");
            rate(f.sendRate);
            w.EndObject();
        } else {
            w.Null();
        }
    }
    if (change) {
        w.Key("time");
        w.String(time);
    }
    w.EndObject();
}

void OnceJson::Begin(const std::string* host)
{
    m_w.BeginObject();
    if (host) {
        m_w.Key("host");
        m_w.String(*host);
    }
    m_w.Key("program");
    m_w.String("portlume");
    m_w.Key("rows");
    m_w.BeginArray();
}

void OnceJson::End(const ViewOptions& o, std::string_view start, const std::vector<ProgramTotal>* totals)
{
    m_w.EndArray();
    m_w.Key("schema");
    m_w.Number(1);
    m_w.Key("settings");
    m_w.BeginObject();
    for (const auto& [key, value] :
         {std::pair{"ipv4", o.IPv4}, std::pair{"ipv6", o.IPv6}, std::pair{"listen", o.Listen},
          std::pair{"numeric", !o.Resolve}, std::pair{"tcp", o.TCP}, std::pair{"udp", o.UDP}}) {
        m_w.Key(key);
        m_w.Bool(value);
    }
    m_w.EndObject();
    m_w.Key("start");
    m_w.String(start);
    if (totals) {
        m_w.Key("totals");
        m_w.BeginArray();
        for (const ProgramTotal& t : *totals) {
            m_w.BeginObject();
            m_w.Key("connections");
            m_w.Number(t.connections);
            m_w.Key("container");
            if (t.container.empty())
                m_w.Null();
            else
                m_w.String(t.container);
            m_w.Key("name");
            m_w.String(t.program);
            m_w.Key("receiveBytesPerSecond");
            m_w.Number(int64_t(t.receiveRate));
            m_w.Key("sendBytesPerSecond");
            m_w.Number(int64_t(t.sendRate));
            m_w.EndObject();
        }
        m_w.EndArray();
    }
    m_w.Key("version");
    m_w.String(KELVORY_VERSION);
    m_w.EndObject();
}

} // namespace kv
