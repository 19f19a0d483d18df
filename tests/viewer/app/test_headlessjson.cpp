// The JSON that --once and --watch write as their rows come, against the same
// values put through Qt's JSON classes: every string, every kind of row and the
// whole document come out byte for byte as Qt writes them.
#include "tests/support/helpers.h"
#include "viewer/app/headlessjson.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/socketextra.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kvtest;

namespace {

// The length is passed along, so a NUL inside the text doesn't end it. fromUtf8 turns bytes that
// aren't UTF-8 into U+FFFD, and so sets what the writer has to produce for them.
QJsonValue Text(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// QJsonObject keeps its keys sorted, so the order of the inserts in this file doesn't matter. The
// writer, which writes as it goes, has to put its keys in that sorted order by itself.
std::string Compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// A row as the fields of the README describe it, put together with Qt's classes.
QJsonObject Reference(bool resolve, const kv::CConnItem& item, kv::RowExtras extras)
{
    // Builds the object for one end of the connection. All four keys are always there; what isn't
    // known or wasn't asked for is null rather than left out.
    auto end = [&](bool local) {
        const kv::HostAddress address = local ? item.LocalAddress() : item.RemoteAddress();
        const int port = local ? item.localPort : item.remotePort;
        const bool resolved = local ? item.localResolved : item.remoteResolved;
        const std::string& name = local ? item.localName : item.remoteName;
        // Port 0 is never looked up, and neither is any port when names aren't asked for. The null
        // pointer then becomes a JSON null below.
        const std::string* service = resolve && port != 0 ? kv::ServiceName(port) : nullptr;
        std::string text;
        kv::AppendAddressText(text, false, address, kv::HostName());
        // Only a remote port can be unknown. An unknown port is null, while a port that is known
        // to be 0 stays the number 0; the rows with local ports 41001 and 41002 cover the two
        // cases.
        const bool portKnown = local || !item.peerPortUnknown;
        return QJsonObject{{"address", Text(text)},
                           {"port", portKnown ? QJsonValue(port) : QJsonValue()},
                           {"name", resolve && resolved && !name.empty() ? Text(name) : QJsonValue()},
                           {"service", service ? Text(*service) : QJsonValue()}};
    };
    QJsonObject row{
        {"protocol", item.IsTcp() ? "tcp" : "udp"}, {"family", item.v6 ? "ipv6" : "ipv4"}, {"local", end(true)}};
    // A UDP row has neither of these keys, not even as null.
    if (item.IsTcp()) {
        row.insert("remote", end(false));
        row.insert("state", kv::TcpStateName(uint32_t(item.state)));
    }
    // This is read for records on which Make() was never called too, such as the first listener,
    // so Get() has to give something readable there.
    const kv::SocketExtra& e = item.extra.Get();
    if (extras.processes) {
        if (e.owner == kv::OwnerState::Found) {
            row.insert("process", QJsonObject{{"pid", e.pid},
                                              {"name", Text(e.program)},
                                              {"container", e.container.empty() ? QJsonValue() : Text(e.container)}});
        } else {
            // The key stays, with null, when the owner wasn't found, so a reader can tell that
            // from a listing without processes, which has no such key. The reason comes only in
            // this case, and is itself null when there is none to give.
            row.insert("process", QJsonValue());
            const std::string why = kv::OwnerReason(e);
            row.insert("processUnknown", why.empty() ? QJsonValue() : Text(why));
        }
    }
    if (extras.details && item.IsTcp()) {
        const kv::TcpFigures& f = e.Figures();
        // A rate is null until it is known, and a known rate of zero is the number 0. One record
        // below has rateKnown set with a receive rate of 0 to keep the two apart.
        const auto rate = [&f](uint64_t v) { return f.rateKnown ? QJsonValue(qint64(v)) : QJsonValue(); };
        // The counters pass through qint64, and the writer has to agree with that over the whole
        // range: 4294967295 stays positive, while 2^63 + 5 comes out as -9223372036854775803.
        row.insert("tcpInfo", f.known ? QJsonValue(QJsonObject{{"rttUs", qint64(f.rttUs)},
                                                               {"rttVarUs", qint64(f.rttVarUs)},
                                                               {"retransmissions", qint64(f.retrans)},
                                                               {"bytesSent", qint64(f.bytesSent)},
                                                               {"bytesReceived", qint64(f.bytesReceived)},
                                                               {"sendBytesPerSecond", rate(f.sendRate)},
                                                               {"receiveBytesPerSecond", rate(f.receiveRate)}})
                                      : QJsonValue());
    }
    return row;
}

// A text that doesn't parse fails the test but doesn't stop it, because gtest's ASSERT macros
// can't be used in a function that returns a value.
kv::Ipv6Bytes V6(const char* text)
{
    kv::Ipv6Bytes b{};
    EXPECT_TRUE(kv::ParseIpv6(text, b)) << text;
    return b;
}

// Records of every kind a listing holds.
std::vector<kv::CConnItem> Records()
{
    std::vector<kv::CConnItem> out;
    // The reference points into the vector, and the next emplace_back may move the records. Finish
    // with one record before adding another, as the blocks below do.
    auto tcp = [&](const char* local, int lp, const char* remote, int rp, int state) -> kv::CConnItem& {
        kv::CConnItem& i = out.emplace_back();
        i.localAddr = Addr(local);
        i.remoteAddr = Addr(remote);
        i.localPort = uint16_t(lp);
        i.remotePort = uint16_t(rp);
        i.state = state;
        return i;
    };
    tcp("0.0.0.0", 22, "0.0.0.0", 0, 2); // a listener
    {
        kv::CConnItem& i = tcp("10.0.0.5", 41000, "10.0.0.1", 443, 5);
        i.localName = "here.test";
        i.localResolved = true;
        i.remoteName = std::string("a\"b\\c"); // a name the resolver would refuse, escaped all the same
        i.remoteResolved = true;
        // These calls build up one record, so each Make() has to hand back the same extra as the
        // one before, with what was already set still in it.
        i.extra.Make().owner = kv::OwnerState::Found;
        i.extra.Make().pid = 4242;
        // The backslashes are characters of the name here, not control bytes, so JSON has to
        // double them: \x1b in the name is written as \\x1b. The two bytes of the accented letter
        // pass through unchanged.
        i.extra.Make().program = std::string("k\\x1b]0;\"t\\x07 \xc3\xa9"); // as the owner lookup escapes it
        i.extra.Make().container = std::string("web-1");
        // rateKnown isn't set on this record, so its tcpInfo has all the figures but null for both
        // rates.
        kv::TcpFigures& f = i.extra.MakeFigures();
        f.known = true;
        f.rttUs = 52;
        f.rttVarUs = 4294967295u;
        f.retrans = 7;
        f.bytesSent = 1ull << 53; // beyond a double's whole numbers
        f.bytesReceived = (1ull << 63) + 5;
    }
    {
        kv::CConnItem& i = tcp("10.0.0.5", 41001, "10.0.0.1", 0, 1); // reset by its own side: its peer port "*"
        i.peerPortUnknown = true;
        i.extra.Make().owner = kv::OwnerState::Ended;
    }
    tcp("10.0.0.5", 41002, "10.0.0.1", 0, 3); // a reading's row: its peer port 0
    tcp("127.0.0.1", 5000, "127.0.0.1", 40000, 11).extra.Make().owner = kv::OwnerState::OtherUser;
    tcp("127.0.0.1", 5001, "127.0.0.1", 40001, 13).extra.Make().owner = kv::OwnerState::NoFile;
    {
        kv::CConnItem& i = out.emplace_back();
        i.protocol = kv::PROTO_UDP;
        i.localAddr = Addr("127.0.0.53");
        i.localPort = 53;
        // A control byte, two bytes that never occur in UTF-8, an encoded surrogate and a code
        // point beyond U+10FFFF. As a name it reaches the output only in the runs with resolve
        // set.
        i.localName = "\x01\xff\xfe bytes \xed\xa0\x80 no UTF-8 \xf4\x90\x80\x80";
        i.localResolved = true;
    }
    {
        kv::CConnItem& i = tcp("0.0.0.0", 7010, "0.0.0.0", 41866, 5);
        // The IPv4 texts given above only fill the lambda's parameters; the ends that matter are
        // set here. One of them is a v4-mapped address, and the row's family still has to be ipv6.
        i.SetIpv6(V6("::1"), V6("::ffff:10.0.0.5"));
        i.extra.Make().owner = kv::OwnerState::NotFound;
        kv::TcpFigures& f = i.extra.MakeFigures(); // read twice: its rates are known
        f.known = true;
        f.rateKnown = true;
        f.sendRate = 2000000;
        f.receiveRate = 0;
    }
    {
        kv::CConnItem& i = out.emplace_back();
        i.protocol = kv::PROTO_UDP;
        i.localPort = 5353;
        i.SetIpv6(V6("fe80::1:2"), V6("::"));
    }
    return out;
}

} // namespace

// Every ASCII byte, quotes and backslashes, and bytes that are not UTF-8 (alone,
// cut short, overlong, surrogates, beyond U+10FFFF) are written as Qt writes them.
TEST(HeadlessJson, StringsAreEscapedAsQtEscapesThem)
{
    // The text with a NUL gives its length, 10, because a plain literal would end at the NUL and
    // test only "nul".
    std::vector<std::string> texts = {"",
                                      "plain",
                                      "\"quoted\" and \\back\\slashed\\",
                                      std::string("nul\0inside", 10),
                                      "\x7f del",
                                      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                      "\xff",
                                      "\x80 alone",
                                      "cut \xe2\x82",
                                      "overlong \xc0\xaf \xe0\x80\xaf",
                                      "surrogate \xed\xa0\x80\xed\xb0\x80",
                                      "beyond \xf4\x90\x80\x80",
                                      "\x1b]0;title\x07\r\b\f\t\n",
                                      "u+2028 \xe2\x80\xa8 bom \xef\xbb\xbf nonchar \xef\xbf\xbf"};
    // The counter is an int so that it can reach 0x100 and end the loop. The letters around the
    // byte show that a bad byte doesn't swallow what follows: 0xC3 opens a two-byte sequence, but
    // the z after it has to survive.
    for (int c = 0; c < 0x100; ++c)
        texts.push_back("a" + std::string(1, char(c)) + "z");
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // Qt's document takes an array or an object at its top, not a bare string, so the string
        // is wrapped in an array and the same brackets are put around the writer's text. The
        // quotes come from AppendJsonString itself.
        const std::string qt = QJsonDocument(QJsonArray{Text(text)}).toJson(QJsonDocument::Compact).toStdString();
        std::string ours;
        kv::AppendJsonString(ours, text);
        EXPECT_EQ("[" + ours + "]", qt);
    }
}

// Each kind of row, with names, owners (found or why not), figures and a peer port
// the kernel no longer knew, as a watch's line and inside the --once document.
TEST(HeadlessJson, RowsAndTheDocumentAreWhatQtWrites)
{
    const std::vector<kv::CConnItem> records = Records();
    const kv::RowExtras extrasCases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    kv::ViewOptions settings;
    // With two settings off and the others on, a writer that mixed up keys or wrote a fixed value
    // would show up in the settings object.
    settings.UDP = false;
    settings.IPv4 = false;
    for (const bool resolve : {false, true})
        for (const kv::RowExtras extras : extrasCases) {
            SCOPED_TRACE(std::string(resolve ? "names" : "numeric") + (extras.processes ? " processes" : "") +
                         (extras.details ? " details" : ""));
            for (const kv::CConnItem& item : records) {
                SCOPED_TRACE(kv::RowText(false, item));
                std::string line;
                kv::JsonWriter w(line, true);
                kv::WriteRowJson(w, resolve, item, extras, "vanished", "2026-03-01T14:05:09.120+01:00");
                QJsonObject o = Reference(resolve, item, extras);
                // These two keys are added last but don't end up last: "change" sorts before
                // "family", and "time" after "tcpInfo". The writer has to fit them in at those
                // places.
                o.insert("change", "vanished");
                o.insert("time", "2026-03-01T14:05:09.120+01:00");
                EXPECT_EQ(line, Compact(o));
            }
            // The document with no row, one row and all rows, with and without a host.
            for (const size_t rows : {size_t(0), size_t(1), records.size()})
                for (const bool remote : {false, true}) {
                    SCOPED_TRACE(std::to_string(rows) + " rows" + (remote ? ", another host" : ""));
                    const std::string host = "192.0.2.7:1161";
                    std::string doc;
                    kv::OnceJson once(doc, resolve, extras);
                    // Begin gets the host because "host" sorts before "rows" and has to be out
                    // before the first row. A null pointer leaves the key out altogether.
                    once.Begin(remote ? &host : nullptr);
                    QJsonArray array;
                    for (size_t i = 0; i < rows; ++i) {
                        once.Row(records[i]);
                        array.append(Reference(resolve, records[i], extras));
                    }
                    settings.Resolve = resolve;
                    // The keys "schema", "settings", "start" and "version" sort after "rows", so
                    // they can only be written once the rows are done. That is why the settings
                    // and the time are given here and not to Begin.
                    once.End(settings, "2026-03-01T14:05:09.120+01:00");
                    QJsonObject reference{{"schema", 1},
                                          {"program", "portlume"},
                                          {"version", KELVORY_VERSION},
                                          {"start", "2026-03-01T14:05:09.120+01:00"},
                                          {"settings", QJsonObject{{"tcp", true},
                                                                   {"udp", false},
                                                                   {"listen", true},
                                                                   {"numeric", !resolve},
                                                                   {"ipv4", false},
                                                                   {"ipv6", true}}},
                                          {"rows", array}};
                    if (remote)
                        reference.insert("host", Text(host));
                    EXPECT_EQ(doc, QJsonDocument(reference).toJson(QJsonDocument::Indented).toStdString());
                }
        }
}

// The document can go out in pieces: what was written is taken away (sent to the
// reader) between rows, and the pieces joined are the whole document.
TEST(HeadlessJson, TheDocumentGoesOutInPieces)
{
    const std::vector<kv::CConnItem> records = Records();
    // The first writer's output is left alone in whole, and the second makes the same calls while
    // its buffer is emptied, so any difference comes from the emptying.
    std::string whole, buffer, sent;
    {
        kv::OnceJson once(whole, false, {});
        once.Begin(nullptr);
        for (const kv::CConnItem& item : records)
            once.Row(item);
        once.End({}, "t");
    }
    kv::OnceJson once(buffer, false, {});
    once.Begin(nullptr);
    for (const kv::CConnItem& item : records) {
        sent += buffer;
        // The writer finds an empty buffer at each row. It has to remember by itself whether a
        // comma is due and how deep it is, and can't look back at the text.
        buffer.clear();
        once.Row(item);
    }
    once.End({}, "t");
    // The last row and the end of the document are still in the buffer after the loop.
    sent += buffer;
    EXPECT_EQ(sent, whole);
}
