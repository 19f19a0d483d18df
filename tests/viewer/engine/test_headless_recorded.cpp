// portlume --once and --watch end to end over recorded kernel tables named in the
// environment (a sock_diag recording, or copies of the /proc/net tables), run as an
// ordinary user: the same rows of both families come out of either recording, a
// recording replaced between two readings is watched like a changing kernel, and a
// recording that cannot be read is said instead of showing this host's sockets.
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "viewer/engine/socketdiag.h"
#include "viewer/kernel/diagreplay.h"
#include "viewer/kernel/sockdiag.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <string>
#include <vector>

using namespace kvtest;

namespace {

// Linux TCP states as the kernel numbers them.
enum LinuxState { Established = 1, FinWait2 = 5, TimeWait = 6, Close = 7, CloseWait = 8, Listen = 10 };

struct Socket {
    bool tcp;
    int family;
    const char* local;
    uint16_t localPort;
    const char* remote;
    uint16_t remotePort;
    int state;
    uint32_t inode = 0; // 0: one of the recording's own
    uint32_t uid = 0;
};

std::array<uint32_t, 4> Words(int family, const char* text)
{
    std::array<uint32_t, 4> words{};
    EXPECT_EQ(inet_pton(family, text, words.data()), 1) << text;
    return words;
}

// The sockets as the kernel's sock_diag dumps give them: each dump's request, its
// sockets, its end.
std::string DiagRecording(const std::vector<Socket>& sockets)
{
    std::string out;
    auto put = [&out](const void* data, size_t length) {
        out.append(static_cast<const char*>(data), length);
        out.append(NLMSG_ALIGN(length) - length, '\0');
    };
    for (int family : {AF_INET, AF_INET6})
        for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
            const kv::SockDiagRequest request =
                kv::MakeSockDiagRequest(family, protocol, kv::kConnectionTableStates, 1);
            put(&request, sizeof request);
            uint32_t inode = 1000;
            for (const Socket& s : sockets) {
                if (s.family != family || s.tcp != (protocol == IPPROTO_TCP))
                    continue;
                struct {
                    nlmsghdr nlh;
                    inet_diag_msg msg;
                } m{};
                m.nlh.nlmsg_len = sizeof m;
                m.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                m.nlh.nlmsg_flags = NLM_F_MULTI;
                m.msg.idiag_family = uint8_t(family);
                m.msg.idiag_state = uint8_t(s.state);
                const auto local = Words(family, s.local), remote = Words(family, s.remote);
                std::memcpy(m.msg.id.idiag_src, local.data(), 16);
                std::memcpy(m.msg.id.idiag_dst, remote.data(), 16);
                m.msg.id.idiag_sport = htons(s.localPort);
                m.msg.id.idiag_dport = htons(s.remotePort);
                m.msg.idiag_inode = s.inode ? s.inode : ++inode;
                m.msg.idiag_uid = s.uid;
                put(&m, sizeof m);
            }
            nlmsghdr done{};
            done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
            done.nlmsg_type = NLMSG_DONE;
            const int zero = 0;
            std::string d(reinterpret_cast<const char*>(&done), sizeof done);
            d.append(reinterpret_cast<const char*>(&zero), sizeof zero);
            put(d.data(), d.size());
        }
    return out;
}

// One /proc/net table (tcp, udp, tcp6 or udp6) of the sockets: each address word
// printed as the host integer the kernel holds, as the kernel prints it.
std::string ProcTable(const std::vector<Socket>& sockets, bool tcp, int family)
{
    std::string out =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int slot = 0;
    for (const Socket& s : sockets) {
        if (s.tcp != tcp || s.family != family)
            continue;
        auto endpoint = [family](const char* address, uint16_t port) {
            std::string text;
            const auto words = Words(family, address);
            char word[16];
            for (int i = 0; i < (family == AF_INET ? 1 : 4); ++i) {
                std::snprintf(word, sizeof word, "%08X", words[size_t(i)]);
                text += word;
            }
            std::snprintf(word, sizeof word, ":%04X", port);
            return text + word;
        };
        char line[256];
        std::snprintf(line, sizeof line, "%4d: %s %s %02X 00000000:00000000 00:00000000 00000000  1000 0 %d 1\n", slot,
                      endpoint(s.local, s.localPort).c_str(), endpoint(s.remote, s.remotePort).c_str(), s.state,
                      2000 + slot);
        ++slot;
        out += line;
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Written aside and renamed in, so that a reading never sees half a table.
    const std::string aside = path + ".new";
    std::ofstream(aside, std::ios::binary) << text;
    ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0) << path;
}

// A folder of the test's own that an ordinary user can read and write, with the
// home and runtime folders the program is given.
struct Scratch {
    std::string dir = ::testing::TempDir() + "/" + UniqueName("rec");
    Scratch()
    {
        std::filesystem::create_directories(dir + "/home/config");
        std::filesystem::create_directories(dir + "/runtime");
        for (const char* d : {"", "/home", "/home/config"})
            ::chmod((dir + d).c_str(), 0777);
        ::chmod((dir + "/runtime").c_str(), 0700);
        if (geteuid() == 0) {
            EXPECT_EQ(::chown((dir + "/runtime").c_str(), kNobody, kNobody), 0);
        }
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    static constexpr uid_t kNobody = 65534;

    // The program with the environment given, as an ordinary user: run as root, the
    // suite drops to nobody for it, so nothing it shows can come from a privilege.
    std::string Command(const std::string& environment, const std::string& arguments) const
    {
        std::string command = "env HOME=" + dir + "/home XDG_CONFIG_HOME=" + dir + "/home/config XDG_DATA_HOME=" + dir +
                              "/home XDG_CACHE_HOME=" + dir + "/home XDG_RUNTIME_DIR=" + dir + "/runtime " +
                              environment + " " + BuiltProgram("portlume") + " " + arguments;
        if (geteuid() == 0)
            command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
        return command;
    }
};

// Recorded kernel tables of one kind in the scratch folder: a sock_diag recording,
// or the four /proc/net tables; Write replaces them all at once.
struct Recording {
    enum Kind { Diag, Proc } kind;
    std::string dir;

    std::string Environment() const
    {
        if (kind == Diag)
            return "PORTLUME_DIAG_FILE=" + dir + "/diag";
        std::string environment;
        for (const char* name : {"TCP", "UDP", "TCP6", "UDP6"})
            environment += std::string(" PORTLUME_PROC_NET_") + name + "=" + dir + "/" + name;
        return environment;
    }
    void Write(const std::vector<Socket>& sockets) const
    {
        if (kind == Diag) {
            WriteFile(dir + "/diag", DiagRecording(sockets));
            return;
        }
        for (auto [name, tcp, family] : {std::tuple{"TCP", true, AF_INET}, std::tuple{"UDP", false, AF_INET},
                                         std::tuple{"TCP6", true, AF_INET6}, std::tuple{"UDP6", false, AF_INET6}})
            WriteFile(dir + "/" + name, ProcTable(sockets, tcp, family));
    }
    const char* What() const { return kind == Diag ? "a sock_diag recording" : "recorded /proc/net tables"; }
};

const std::vector<Socket> kTable = {
    {true, AF_INET, "0.0.0.0", 5000, "0.0.0.0", 0, Listen},
    {true, AF_INET, "127.0.0.1", 40000, "127.0.0.1", 5000, Established},
    {true, AF_INET, "127.0.0.1", 5000, "127.0.0.1", 40000, Established},
    {true, AF_INET, "127.0.0.1", 40001, "127.0.0.1", 5000, FinWait2},
    {true, AF_INET, "127.0.0.1", 5000, "127.0.0.1", 40001, CloseWait},
    {true, AF_INET6, "::", 7010, "::", 0, Listen},
    {true, AF_INET6, "::1", 41000, "::1", 7010, Established},
    {true, AF_INET6, "::1", 7010, "::1", 41000, Established},
    {true, AF_INET6, "::ffff:127.0.0.1", 7010, "::ffff:127.0.0.1", 41001, TimeWait},
    {false, AF_INET, "127.0.0.1", 6000, "0.0.0.0", 0, Close},
    {false, AF_INET6, "::1", 7021, "::", 0, Close},
};

const std::set<std::string> kListed = {
    "TCP 0.0.0.0:5000 0.0.0.0:0 LISTEN",
    "TCP 127.0.0.1:40000 127.0.0.1:5000 ESTABLISHED",
    "TCP 127.0.0.1:5000 127.0.0.1:40000 ESTABLISHED",
    "TCP 127.0.0.1:40001 127.0.0.1:5000 FIN_WAIT2",
    "TCP 127.0.0.1:5000 127.0.0.1:40001 CLOSE_WAIT",
    "TCP [::]:7010 [::]:0 LISTEN",
    "TCP [::1]:41000 [::1]:7010 ESTABLISHED",
    "TCP [::1]:7010 [::1]:41000 ESTABLISHED",
    "TCP [::ffff:127.0.0.1]:7010 [::ffff:127.0.0.1]:41001 TIME_WAIT",
    "UDP 127.0.0.1:6000",
    "UDP [::1]:7021",
};

// A process of the user the program runs as, named as asked, that holds one TCP
// socket (never bound: no traffic) until the object goes; a recording can list its
// inode, and the owner lookup then finds this process.
class NamedSocketHolder {
public:
    NamedSocketHolder(const char* name, uid_t uid)
    {
        int ready[2], quit[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(quit), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(quit[1]);
            if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(3);
            ::prctl(PR_SET_DUMPABLE, 1); // as a process the user started would be
            ::prctl(PR_SET_NAME, name);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0)
                ::_exit(4);
            const uint32_t inode = uint32_t(st.st_ino);
            if (::write(ready[1], &inode, sizeof inode) != sizeof inode)
                ::_exit(5);
            char c;
            if (::read(quit[0], &c, 1) < 0)
                ::_exit(6);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        m_quit = quit[1];
        m_ready = ::read(ready[0], &m_inode, sizeof m_inode) == sizeof m_inode;
        ::close(ready[0]);
    }
    ~NamedSocketHolder()
    {
        ::close(m_quit);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    bool Ready() const { return m_ready; }
    pid_t Pid() const { return m_pid; }
    uint32_t Inode() const { return m_inode; }

private:
    pid_t m_pid = -1;
    int m_quit = -1;
    bool m_ready = false;
    uint32_t m_inode = 0;
};

QJsonDocument Parsed(const std::string& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << json;
    return doc;
}

// A JSON text as Qt's JSON classes write its values again: a text in any other form
// (key order, blanks, escapes, numbers) differs from it.
std::string AsQtWritesIt(const std::string& json, QJsonDocument::JsonFormat format)
{
    std::string text = Parsed(json).toJson(format).toStdString();
    if (format == QJsonDocument::Compact)
        text += '\n'; // a line of a watch
    return text;
}

// A row of a document as the text listing gives it.
std::string RowText(const QJsonObject& row)
{
    auto end = [&row](const char* side) {
        const QJsonObject e = row[side].toObject();
        const std::string address = e["address"].toString().toStdString();
        const std::string shown = row["family"].toString() == "ipv6" ? "[" + address + "]" : address;
        return shown + ":" + std::to_string(e["port"].toInt());
    };
    std::string text = row["protocol"].toString().toUpper().toStdString() + " " + end("local");
    if (row.contains("remote"))
        text += " " + end("remote") + " " + row["state"].toString().toStdString();
    return text;
}

std::vector<Socket> ManyConnections(int count)
{
    std::vector<Socket> sockets;
    for (int i = 0; i < count; ++i)
        sockets.push_back({true, AF_INET, "127.0.0.1", uint16_t(20000 + i), "127.0.0.1", 5000, Established});
    return sockets;
}

} // namespace

TEST(Headless, OnceListsRecordedTablesOfBothFamiliesAsAnOrdinaryUser)
{
    Scratch scratch;
    for (Recording::Kind kind : {Recording::Diag, Recording::Proc}) {
        const Recording recording{kind, scratch.dir};
        SCOPED_TRACE(recording.What());
        recording.Write(kTable);
        const std::string environment = recording.Environment();
        const CommandResult all = kvtest::Run(scratch.Command(environment, "--once --numeric"));
        ASSERT_EQ(all.status, 0) << all.output;
        const std::vector<std::string> rows = Lines(all.output);
        EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), kListed) << all.output;
        EXPECT_EQ(rows.size(), kListed.size()) << "each row once, and nothing else";

        const std::vector<std::string> only6 =
            Lines(kvtest::RunOk(scratch.Command(environment, "--once --numeric -6")));
        const std::vector<std::string> only4 =
            Lines(kvtest::RunOk(scratch.Command(environment, "--once --numeric -4")));
        EXPECT_EQ(only6.size(), 5u);
        EXPECT_EQ(only4.size(), 6u);
        for (const std::string& row : only6)
            EXPECT_NE(row.find('['), std::string::npos) << row;
        for (const std::string& row : only4)
            EXPECT_EQ(row.find('['), std::string::npos) << row;
    }
}

// Neither this host's sockets nor an empty table stand in for a recording that is
// not there: the reason is told.
TEST(Headless, OnceOverARecordingThatCannotBeReadSaysWhy)
{
    Scratch scratch;
    const std::string missing = scratch.dir + "/no-such-recording";
    const CommandResult r = kvtest::Run(scratch.Command("PORTLUME_DIAG_FILE=" + missing, "--once --numeric"));
    EXPECT_NE(r.output.find("PORTLUME_DIAG_FILE " + missing + ": No such file or directory"), std::string::npos)
        << r.output;
    for (const std::string& line : Lines(r.output))
        EXPECT_TRUE(line.rfind("TCP ", 0) != 0 && line.rfind("UDP ", 0) != 0) << line;

    const std::string cut = scratch.dir + "/cut";
    const std::string whole = DiagRecording(kTable);
    WriteFile(cut, whole.substr(0, sizeof(kv::SockDiagRequest) + 20));
    const CommandResult c = kvtest::Run(scratch.Command("PORTLUME_DIAG_FILE=" + cut, "--once --numeric"));
    EXPECT_NE(c.output.find("PORTLUME_DIAG_FILE " + cut + ": a message "), std::string::npos) << c.output;
    for (const std::string& line : Lines(c.output))
        EXPECT_TRUE(line.rfind("TCP ", 0) != 0 && line.rfind("UDP ", 0) != 0) << line;
}

// A recording replaced between readings is a kernel whose sockets come, change and
// go: each has its line in the log, once.
TEST(Headless, WatchLogsEveryChangeOfARecordingReplacedBetweenReadings)
{
    const Socket listener = {true, AF_INET, "127.0.0.1", 5000, "0.0.0.0", 0, Listen};
    const Socket listener6 = {true, AF_INET6, "::1", 7010, "::", 0, Listen};
    const Socket client = {true, AF_INET, "127.0.0.1", 40000, "127.0.0.1", 5000, Established};
    const Socket client6 = {true, AF_INET6, "::1", 41000, "::1", 7010, Established};
    Socket closing6 = client6;
    closing6.state = FinWait2;
    const Socket udp6 = {false, AF_INET6, "::1", 7021, "::", 0, Close};
    for (Recording::Kind kind : {Recording::Diag, Recording::Proc}) {
        Scratch scratch;
        const Recording recording{kind, scratch.dir};
        SCOPED_TRACE(recording.What());
        const std::string log = scratch.dir + "/watch.log";
        recording.Write({listener, listener6});

        Child watch({"/bin/sh", "-c",
                     "exec " + scratch.Command(recording.Environment(),
                                               "--watch --interval 1 --numeric --quiet --log " + log)});
        ASSERT_TRUE(watch.Started());
        ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "  TCP [::1]:7010 [::]:0 LISTEN"); })) << ReadFile(log);

        recording.Write({listener, listener6, client, client6, udp6});
        ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "+ UDP [::1]:7021"); })) << ReadFile(log);
        recording.Write({listener, listener6, closing6});
        ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "- UDP [::1]:7021"); })) << ReadFile(log);

        watch.Signal(SIGTERM);
        EXPECT_EQ(watch.Wait(), 0);
        const std::vector<std::string> messages = LogMessages(log);
        ASSERT_GE(messages.size(), 2u) << ReadFile(log);
        EXPECT_EQ(messages.front(), "= Log start");
        EXPECT_EQ(messages.back(), "= Log end");
        const std::multiset<std::string> events(messages.begin() + 1, messages.end() - 1);
        const std::multiset<std::string> expected = {
            "  TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN",
            "  TCP [::1]:7010 [::]:0 LISTEN",
            "+ TCP 127.0.0.1:40000 127.0.0.1:5000 ESTABLISHED",
            "+ TCP [::1]:41000 [::1]:7010 ESTABLISHED",
            "+ UDP [::1]:7021",
            "- TCP 127.0.0.1:40000 127.0.0.1:5000 ESTABLISHED",
            "* TCP [::1]:41000 [::1]:7010 FIN_WAIT2",
            "- UDP [::1]:7021",
        };
        EXPECT_EQ(events, expected) << ReadFile(log);
    }
}

// The --once document goes out as its rows are read, in the form Qt's JSON classes
// give it: read again and written by them, it is the same text. Its rows are the
// recording's, in either recording, also when they fill many blocks of output.
TEST(Headless, OnceJsonOfARecordingIsTheDocumentQtWouldWrite)
{
    Scratch scratch;
    for (Recording::Kind kind : {Recording::Diag, Recording::Proc}) {
        const Recording recording{kind, scratch.dir};
        SCOPED_TRACE(recording.What());
        recording.Write(kTable);
        const std::string out =
            kvtest::RunOk(scratch.Command(recording.Environment(), "--once --numeric --json 2>/dev/null"));
        EXPECT_EQ(out, AsQtWritesIt(out, QJsonDocument::Indented));
        const QJsonObject doc = Parsed(out).object();
        EXPECT_EQ(doc.keys(), (QStringList{"program", "rows", "schema", "settings", "start", "version"}));
        EXPECT_EQ(
            doc["settings"].toObject(),
            (QJsonObject{
                {"tcp", true}, {"udp", true}, {"listen", true}, {"numeric", true}, {"ipv4", true}, {"ipv6", true}}));
        std::multiset<std::string> rows;
        for (const QJsonValue& row : doc["rows"].toArray())
            rows.insert(RowText(row.toObject()));
        EXPECT_EQ(rows, std::multiset<std::string>(kListed.begin(), kListed.end())) << out;

        recording.Write(ManyConnections(3000));
        const std::string many =
            kvtest::RunOk(scratch.Command(recording.Environment(), "--once --numeric --json 2>/dev/null"));
        EXPECT_GT(many.size(), size_t(1) << 20) << "many blocks of output";
        EXPECT_EQ(many, AsQtWritesIt(many, QJsonDocument::Indented));
        EXPECT_EQ(Parsed(many).object()["rows"].toArray().size(), 3000);
    }
}

// A process may name itself with quotes, backslashes, control characters and bytes
// that are not UTF-8: its row carries the name escaped as every output shows it,
// and the JSON around it stays what Qt would write, in the document of --once and
// in the lines of --watch.
TEST(Headless, JsonOfARecordingCarriesAHostileProcessNameEscaped)
{
    Scratch scratch;
    const uid_t user = ::geteuid() == 0 ? Scratch::kNobody : ::getuid();
    NamedSocketHolder holder("k\"\\\x1b]0;\x07\xff", user);
    ASSERT_TRUE(holder.Ready());
    const Recording recording{Recording::Diag, scratch.dir};
    std::vector<Socket> table = kTable;
    table.push_back({true, AF_INET, "127.0.0.1", 5300, "0.0.0.0", 0, Listen, holder.Inode(), user});
    recording.Write(table);
    const std::string shown = R"(k"\\\x1b]0;\x07\xff)"; // as the text listing shows it
    const std::string pid = std::to_string(holder.Pid());

    const std::vector<std::string> text = Lines(
        kvtest::RunOk(scratch.Command(recording.Environment(), "--once --numeric --processes --no-udp 2>/dev/null")));
    EXPECT_NE(std::find(text.begin(), text.end(), "TCP 127.0.0.1:5300 0.0.0.0:0 LISTEN " + shown + " (" + pid + ")"),
              text.end())
        << ::testing::PrintToString(text);

    const std::string once = kvtest::RunOk(
        scratch.Command(recording.Environment(), "--once --numeric --processes --details --json 2>/dev/null"));
    EXPECT_EQ(once, AsQtWritesIt(once, QJsonDocument::Indented));
    int found = 0;
    for (const QJsonValue& v : Parsed(once).object()["rows"].toArray()) {
        const QJsonObject row = v.toObject();
        if (row["local"].toObject()["port"].toInt() != 5300)
            continue;
        ++found;
        EXPECT_EQ(row["process"].toObject()["name"].toString().toStdString(), shown);
        EXPECT_EQ(row["process"].toObject()["pid"].toInt(), holder.Pid());
    }
    EXPECT_EQ(found, 1) << once;

    const std::string watch = kvtest::RunOk(
        scratch.Command(recording.Environment(), "--watch --cycles 0 --numeric --processes --json 2>/dev/null"));
    const std::vector<std::string> lines = Lines(watch);
    EXPECT_EQ(lines.size(), table.size()) << watch;
    found = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line + "\n", AsQtWritesIt(line, QJsonDocument::Compact));
        const QJsonObject o = Parsed(line).object();
        EXPECT_EQ(o["change"].toString(), "present") << line;
        if (o["local"].toObject()["port"].toInt() == 5300) {
            ++found;
            EXPECT_EQ(o["process"].toObject()["name"].toString().toStdString(), shown);
        }
    }
    EXPECT_EQ(found, 1) << watch;
}

// Standard output that cannot be written fails the JSON forms as it fails the text
// ones: the reason once on standard error, exit status 1, also when the failure
// comes in the middle of a document being streamed.
TEST(Headless, JsonThatCannotBeWrittenFailsWithTheReason)
{
    Scratch scratch;
    const Recording recording{Recording::Diag, scratch.dir};
    for (const int rows : {3, 3000}) {
        recording.Write(ManyConnections(rows));
        for (const char* args : {"--once --numeric --json", "--once --numeric --json --processes",
                                 "--watch --cycles 0 --numeric --json", "--once --numeric"}) {
            SCOPED_TRACE(std::string(args) + ", " + std::to_string(rows) + " rows");
            const CommandResult r = kvtest::Run(scratch.Command(recording.Environment(), args) + " >/dev/full");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.output, "portlume: cannot write to standard output: No space left on device\n");
        }
    }
}

// The engine's single-socket lookup asks the recording for the one socket of its
// four-tuple, in either family; a socket the recording does not hold is not found.
TEST(RecordedKernel, SingleSocketLookupsFindTheRecordedSocketOrNone)
{
    Scratch scratch;
    const std::string diag = scratch.dir + "/diag";
    WriteFile(diag, DiagRecording(kTable));
    kv::SocketDiagReader reader(kv::ReplayCalls(diag));
    ASSERT_TRUE(reader.Available());

    const kv::HostAddress loop(Words(AF_INET, "127.0.0.1")[0]);
    const kv::SocketKey key{IPPROTO_TCP, {loop, 5000}, {loop, 40001}};
    kv::DiagSocket found;
    ASSERT_TRUE(reader.Lookup(key, found));
    EXPECT_EQ(found.state, 8u); // tcpConnState closeWait
    EXPECT_EQ(found.key.remote.port, 40001u);

    const auto loop6Words = Words(AF_INET6, "::1");
    const kv::HostAddress loop6 = kv::HostAddress::V6(reinterpret_cast<const uint8_t*>(loop6Words.data()));
    kv::SocketKey key6{IPPROTO_TCP, {loop6, 41000}, {loop6, 7010}};
    ASSERT_TRUE(reader.Lookup(key6, found));
    EXPECT_TRUE(found.IsV6());
    EXPECT_EQ(found.state, 5u); // established

    key6.local.port = 41999;
    EXPECT_FALSE(reader.Lookup(key6, found));
    // A lookup that found nothing leaves the reader working.
    key6.local.port = 41000;
    EXPECT_TRUE(reader.Lookup(key6, found));
}

// --once --openmetrics counts the recorded table: sockets by transport, family and
// state, the connections on each listening port, no connection opened by a first
// fill, one reading; the reading's time aside, exactly this text.
TEST(Headless, OnceOpenMetricsCountsARecordedTable)
{
    Scratch scratch;
    const Recording recording{Recording::Proc, scratch.dir};
    recording.Write(kTable);
    const CommandResult run = kvtest::Run(scratch.Command(recording.Environment(), "--once --openmetrics"));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string seconds = "portlume_reading_seconds ";
    const size_t at = run.output.find("\n" + seconds);
    ASSERT_NE(at, std::string::npos) << run.output;
    const size_t end = run.output.find('\n', at + 1);
    const std::string value = run.output.substr(at + 1 + seconds.size(), end - at - 1 - seconds.size());
    EXPECT_GT(std::stod(value), 0) << value;
    const std::string text = run.output.substr(0, at + 1 + seconds.size()) + "S" + run.output.substr(end);
    EXPECT_EQ(text, R"(# HELP portlume_sockets Sockets in the connection table by transport, family and state.
# TYPE portlume_sockets gauge
portlume_sockets{transport="tcp",family="ipv4",state="LISTEN"} 1
portlume_sockets{transport="tcp",family="ipv4",state="ESTABLISHED"} 2
portlume_sockets{transport="tcp",family="ipv4",state="FIN_WAIT2"} 1
portlume_sockets{transport="tcp",family="ipv4",state="CLOSE_WAIT"} 1
portlume_sockets{transport="tcp",family="ipv6",state="LISTEN"} 1
portlume_sockets{transport="tcp",family="ipv6",state="ESTABLISHED"} 2
portlume_sockets{transport="tcp",family="ipv6",state="TIME_WAIT"} 1
portlume_sockets{transport="udp",family="ipv4",state="LISTEN"} 1
portlume_sockets{transport="udp",family="ipv6",state="LISTEN"} 1
# HELP portlume_listener_connections TCP connections on the local port of each listening socket.
# TYPE portlume_listener_connections gauge
portlume_listener_connections{transport="tcp",family="ipv4",port="5000"} 2
portlume_listener_connections{transport="tcp",family="ipv6",port="7010"} 2
# HELP portlume_connections_opened Connections that opened, short-lived ones the kernel told of included.
# TYPE portlume_connections_opened counter
portlume_connections_opened_total{transport="tcp",family="ipv4"} 0
portlume_connections_opened_total{transport="tcp",family="ipv6"} 0
portlume_connections_opened_total{transport="udp",family="ipv4"} 0
portlume_connections_opened_total{transport="udp",family="ipv6"} 0
# HELP portlume_connections_closed Connections that closed, short-lived ones the kernel told of included.
# TYPE portlume_connections_closed counter
portlume_connections_closed_total{transport="tcp",family="ipv4"} 0
portlume_connections_closed_total{transport="tcp",family="ipv6"} 0
portlume_connections_closed_total{transport="udp",family="ipv4"} 0
portlume_connections_closed_total{transport="udp",family="ipv6"} 0
# HELP portlume_readings Readings of the connection table.
# TYPE portlume_readings counter
portlume_readings_total 1
# HELP portlume_reading_errors Readings that failed (another host that did not answer).
# TYPE portlume_reading_errors counter
portlume_reading_errors_total 0
# HELP portlume_reading_seconds How long the last reading took.
# TYPE portlume_reading_seconds gauge
# UNIT portlume_reading_seconds seconds
portlume_reading_seconds S
# EOF
)");
}
