#include "viewer/remote/snmpsource.h"

#include "viewer/remote/snmpanswer.h"

#include <net-snmp/library/large_fd_set.h>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Exported by the library (and called by it when a v3 session first sends) but
// not declared in its installed headers: finds the agent's engine for a session.
extern "C" int snmpv3_engineID_probe(void* sessionList, netsnmp_session* session);

namespace kv {

namespace {

const oid kTcpEntry[] = {1, 3, 6, 1, 2, 1, 6, 13, 1};
const oid kUdpEntry[] = {1, 3, 6, 1, 2, 1, 7, 5, 1};
const oid kTcpConnectionEntry[] = {1, 3, 6, 1, 2, 1, 6, 19, 1};
const oid kTcpListenerEntry[] = {1, 3, 6, 1, 2, 1, 6, 20, 1};
const oid kUdpEndpointEntry[] = {1, 3, 6, 1, 2, 1, 7, 7, 1};
constexpr size_t kEntryLength = 9;
constexpr uint32_t kListenState = 2; // tcpConnState listen

// One column per row is walked: the index of a row holds its addresses and ports,
// which the table's other columns merely repeat, so one cell per row is asked for
// instead of five (agents spend their time per cell). The version-neutral tables
// have no column but their index to give the addresses, so the one walked is the
// state of a connection, or the process of a listener or endpoint (Unsigned32).
struct TableShape {
    const oid* entry;
    const char* name;
    size_t indexLength; // 0: of its addresses' lengths (the version-neutral tables)
    oid firstColumn;
    std::vector<u_char> types; // of the columns walked: firstColumn, the one after, ...
    int ends;                  // version-neutral: the addresses and ports in the index
    bool instance;             // version-neutral: an instance number ends the index
};

const TableShape& Shape(SnmpTable table)
{
    static const TableShape shapes[5] = {
        {kTcpEntry, "tcpConnTable", 10, 1, {ASN_INTEGER}, 0, false},
        {kUdpEntry, "udpTable", 5, 1, {ASN_IPADDRESS}, 0, false},
        {kTcpConnectionEntry, "tcpConnectionTable", 0, 7, {ASN_INTEGER}, 2, false},
        {kTcpListenerEntry, "tcpListenerTable", 0, 4, {ASN_UNSIGNED}, 1, false},
        {kUdpEndpointEntry, "udpEndpointTable", 0, 8, {ASN_UNSIGNED}, 2, true},
    };
    return shapes[int(table)];
}

// An address (network order) and a port from an index at position at; false when
// the parts are not octets and a port.
bool IndexEnd(const oid* index, size_t at, uint32_t& address, uint32_t& port)
{
    uint8_t octets[4];
    for (size_t k = 0; k < 4; ++k) {
        if (index[at + k] > 255)
            return false;
        octets[k] = uint8_t(index[at + k]);
    }
    if (index[at + 4] > 65535)
        return false;
    std::memcpy(&address, octets, 4);
    port = uint32_t(index[at + 4]);
    return true;
}

// One end of a version-neutral index at position at: address type, length, the
// octets, the port. 1 for an IPv6 end, 0 for an end of another type (ipv4, a zoned
// address, unknown with no octets), -1 for parts that are not an address and port.
int InetIndexEnd(const oid* index, size_t length, size_t& at, Ipv6Bytes& address, uint32_t& port)
{
    if (at + 2 > length)
        return -1;
    const oid type = index[at], octets = index[at + 1];
    if (octets > 255 || at + 2 + octets + 1 > length)
        return -1;
    for (size_t k = 0; k < octets; ++k) {
        if (index[at + 2 + k] > 255)
            return -1;
    }
    if (index[at + 2 + octets] > 65535)
        return -1;
    const bool ipv6 = type == 2 && octets == 16;
    address = Ipv6Bytes{};
    if (ipv6) {
        for (size_t k = 0; k < 16; ++k)
            address[k] = uint8_t(index[at + 2 + k]);
    }
    port = uint32_t(index[at + 2 + octets]);
    const bool unknown = type == 0 && octets == 0;
    at += 3 + octets;
    return ipv6 ? 1 : unknown ? 2 : 0;
}

// The library once per process: no configuration or persistent files of the user's
// are read or written, and it logs nothing of its own (errors come back as text).
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
        netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
        // Names are shown as numbers: no MIB files are needed, and the library's
        // own folder for persistent state is one it cannot create.
        netsnmp_set_mib_directory("/nonexistent");
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/dev/null/portlume");
        // Without a handler of its own the library writes its complaints to standard
        // error; this one discards them.
        snmp_disable_log();
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
        init_snmp("portlume");
    });
}

struct ProtocolId {
    const oid* id;
    size_t length;
};

// In the order of the names the request accepts (snmptarget.h).
const ProtocolId kAuthProtocols[] = {
    {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)},
    {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)},
    {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)},
    {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)},
    {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)},
    {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)},
};
static_assert(std::size(kAuthProtocols) == kAuthProtocolCount);

const ProtocolId kPrivProtocols[] = {
    {usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)},
    {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)},
    {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)},
    {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)},
    {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)},
};
static_assert(std::size(kPrivProtocols) == kPrivProtocolCount);

template <size_t N>
const ProtocolId* FindProtocol(const ProtocolId (&table)[N], int index)
{
    return index >= 0 && size_t(index) < N ? &table[index] : nullptr;
}

std::string LibraryError(netsnmp_session* session, void* single, int* code = nullptr)
{
    int libError = 0, sysError = 0;
    char* text = nullptr;
    if (single)
        snmp_sess_error(single, &libError, &sysError, &text);
    else
        snmp_error(session, &libError, &sysError, &text);
    std::string message = text ? text : "unknown error";
    std::free(text);
    if (code)
        *code = libError;
    return message;
}

// A v3 session that finds no engine fails with the library's "Timeout" text,
// whatever its error number then says.
bool IsTimeout(int code, const std::string& why)
{
    return code == SNMPERR_TIMEOUT || why == snmp_api_errstring(SNMPERR_TIMEOUT);
}

std::string OidText(const oid* name, size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i)
            text += '.';
        text += std::to_string(name[i]);
    }
    return text;
}

// The transport address the library is given for host: "udp:ADDRESS:PORT" or
// "udp6:[ADDRESS]:PORT" with the first address the resolver gives, of either family.
bool PeerAddress(const std::string& host, uint16_t port, std::string& peer, std::string& why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code != 0 || !found) {
        why = "unknown host " + host + " (" + (code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code)) + ")";
        return false;
    }
    char text[NI_MAXHOST];
    const int family = found->ai_family;
    const int written = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (written != 0 || (family != AF_INET && family != AF_INET6)) {
        why = "unknown host " + host + " (no IPv4 or IPv6 address)";
        return false;
    }
    peer = family == AF_INET6 ? "udp6:[" + std::string(text) + "]:" + std::to_string(port)
                              : "udp:" + std::string(text) + ":" + std::to_string(port);
    return true;
}

} // namespace

SnmpWalk::SnmpWalk(SnmpTable walked, size_t rowLimit) : table(walked), maxRows(rowLimit)
{
    const TableShape& shape = Shape(table);
    names.resize(shape.types.size());
    for (size_t c = 0; c < names.size(); ++c) {
        names[c].assign(shape.entry, shape.entry + kEntryLength);
        names[c].push_back(oid(shape.firstColumn + c));
    }
}

namespace {

// The row of one index into walk; false with fault set when the index is not
// addresses and ports. A row of the version-neutral tables that is not IPv6 is
// passed over.
bool TakeRow(SnmpWalk& walk, const TableShape& shape, const oid* index, size_t length, uint32_t state,
             std::string& fault)
{
    if (!shape.ends) {
        KernelTcpRow row{state, 0, 0, 0, 0};
        if (!IndexEnd(index, 0, row.localAddr, row.localPort) ||
            (walk.table == SnmpTable::TcpConn && !IndexEnd(index, 5, row.remoteAddr, row.remotePort))) {
            fault = "an index that is not addresses and ports";
            return false;
        }
        if (walk.table == SnmpTable::TcpConn)
            walk.rows.tcp.push_back(row);
        else
            walk.rows.udp.push_back(KernelUdpRow{row.localAddr, row.localPort});
        return true;
    }
    size_t at = 0;
    Ipv6Bytes local{}, remote{};
    uint32_t localPort = 0, remotePort = 0;
    const int localKind = InetIndexEnd(index, length, at, local, localPort);
    const int remoteKind = shape.ends == 2 ? InetIndexEnd(index, length, at, remote, remotePort) : 1;
    if (localKind < 0 || remoteKind < 0 || at + (shape.instance ? 1 : 0) != length) {
        fault = "an index that is not addresses and ports";
        return false;
    }
    // An endpoint that is not connected may name its remote end as unknown.
    const bool ipv6 = localKind == 1 && (remoteKind == 1 || (walk.table == SnmpTable::UdpEndpoint && remoteKind == 2));
    if (!ipv6)
        return true;
    if (walk.table == SnmpTable::UdpEndpoint)
        walk.rows.udp6.push_back(KernelUdp6Row{local, localPort, remote, remotePort});
    else if (walk.table == SnmpTable::TcpListener)
        walk.rows.tcp6.push_back(KernelTcp6Row{kListenState, local, localPort, Ipv6Bytes{}, 0});
    else if (state != kListenState) // listeners are the listener table's rows
        walk.rows.tcp6.push_back(KernelTcp6Row{state, local, localPort, remote, remotePort});
    return true;
}

} // namespace

AnswerOutcome TakeAnswer(SnmpWalk& walk, const netsnmp_variable_list* variables, std::string& fault)
{
    const TableShape& shape = Shape(walk.table);
    const size_t columns = shape.types.size();
    std::vector<const netsnmp_variable_list*> cells;
    for (const netsnmp_variable_list* v = variables; v; v = v->next_variable)
        cells.push_back(v);
    bool ended = false;
    size_t groups = 0;
    for (size_t g = 0; g + columns <= cells.size() && !ended && fault.empty(); g += columns) {
        const netsnmp_variable_list* first = cells[g];
        // A walk is never answered noSuchObject or noSuchInstance (those answer a
        // GET): taken as the end, they would cut the table short unseen.
        if (first->type == SNMP_NOSUCHOBJECT || first->type == SNMP_NOSUCHINSTANCE) {
            fault = std::string("the agent answered ") +
                    (first->type == SNMP_NOSUCHOBJECT ? "noSuchObject" : "noSuchInstance") + " at " +
                    OidText(first->name, first->name_length) +
                    ", which a walk is never answered; the rest of the table is unknown";
            break;
        }
        // The walked column past its last cell (the next column, the next table,
        // the end of the agent's view): the table is done.
        if (first->type == SNMP_ENDOFMIBVIEW || first->name_length <= kEntryLength + 1 ||
            netsnmp_oid_is_subtree(shape.entry, kEntryLength, first->name, first->name_length) != 0 ||
            first->name[kEntryLength] != shape.firstColumn) {
            ended = true;
            break;
        }
        const oid* index = first->name + kEntryLength + 1;
        const size_t indexLength = first->name_length - kEntryLength - 1;
        if (shape.indexLength ? indexLength != shape.indexLength : indexLength > 2 * (3 + 255) + 1) {
            fault = "a cell name of the wrong length";
            break;
        }
        if (!walk.previous.empty() &&
            snmp_oid_compare(index, indexLength, walk.previous.data(), walk.previous.size()) <= 0) {
            fault = "the answer does not advance past the row before (the agent repeats itself)";
            break;
        }
        uint32_t state = 0;
        for (size_t c = 0; c < columns && fault.empty(); ++c) {
            const netsnmp_variable_list* v = cells[g + c];
            if (v->name_length != kEntryLength + 1 + indexLength ||
                netsnmp_oid_is_subtree(shape.entry, kEntryLength, v->name, v->name_length) != 0 ||
                v->name[kEntryLength] != shape.firstColumn + c ||
                snmp_oid_compare(v->name + kEntryLength + 1, indexLength, index, indexLength) != 0) {
                fault = "the columns of a row do not line up (" + OidText(first->name, first->name_length) +
                        " beside " + OidText(v->name, v->name_length) + ")";
                break;
            }
            if (v->type != shape.types[c]) {
                fault = "column " + std::to_string(shape.firstColumn + c) + " has the wrong type";
                break;
            }
            if (v->type == ASN_IPADDRESS && (v->val_len != 4 || !v->val.string)) {
                fault = "an address that is not 4 octets";
                break;
            }
            if (v->type == ASN_INTEGER)
                state = uint32_t(*v->val.integer);
        }
        if (!fault.empty())
            break;
        if (!TakeRow(walk, shape, index, indexLength, state, fault)) {
            fault += " (" + OidText(first->name, first->name_length) + ")";
            break;
        }
        walk.previous.assign(index, index + indexLength);
        if (++walk.passed > walk.maxRows) {
            fault = "more than " + std::to_string(walk.maxRows) + " rows, the most a table may have";
            return AnswerOutcome::TooManyRows;
        }
        ++groups;
        for (size_t c = 0; c < columns; ++c)
            walk.names[c].assign(cells[g + c]->name, cells[g + c]->name + cells[g + c]->name_length);
    }
    if (!fault.empty())
        return AnswerOutcome::Fault;
    if (ended)
        return AnswerOutcome::Ended;
    if (groups == 0) {
        fault = "an answer without one whole row";
        return AnswerOutcome::Fault;
    }
    return AnswerOutcome::More;
}

SnmpTableSource::SnmpTableSource(SnmpTarget target) : m_target(std::move(target))
{
    InitLibrary();
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_target.deadlineMs);
}

SnmpTableSource::~SnmpTableSource()
{
    Close();
    if (m_wake >= 0)
        ::close(m_wake);
}

void SnmpTableSource::Cancel()
{
    m_cancel = true;
    const uint64_t one = 1;
    if (m_wake >= 0) [[maybe_unused]]
        const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void SnmpTableSource::StartReading()
{
    m_requests = 0;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_target.deadlineMs);
}

bool SnmpTableSource::Stopping() const
{
    if (m_cancel)
        return true;
    if (m_stopFd < 0)
        return false;
    pollfd p{m_stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::string SnmpTableSource::Label() const { return "host " + m_target.Address(); }

void SnmpTableSource::Close()
{
    if (m_session)
        snmp_sess_close(m_session);
    m_session = nullptr;
}

namespace {

// A v3 session being opened on a thread of its own: opening asks the agent for its
// engine with a request the library waits for itself, which neither a signal nor
// a deadline would end. A reading that ends first leaves it behind; it then ends
// by itself within its timeouts and closes its session.
struct V3Opening {
    netsnmp_session settings{};
    std::string peer, user; // what settings points to
    int done = -1;          // an eventfd, written when the opening ended
    std::mutex mutex;
    bool finished = false, abandoned = false;
    void* session = nullptr;
    int code = SNMPERR_SUCCESS;
    std::string why;

    ~V3Opening()
    {
        explicit_bzero(settings.securityAuthKey, sizeof settings.securityAuthKey);
        explicit_bzero(settings.securityPrivKey, sizeof settings.securityPrivKey);
        if (done >= 0)
            ::close(done);
    }
    void Run()
    {
        void* opened = snmp_sess_open(&settings); // copies what it keeps
        std::string text = opened ? std::string() : LibraryError(&settings, nullptr, &code);
        // The library finds the engine with the session's first request unless
        // it was found here.
        if (opened && snmp_sess_session(opened)->securityEngineIDLen == 0 &&
            !snmpv3_engineID_probe(opened, snmp_sess_session(opened))) {
            text = LibraryError(nullptr, opened, &code);
            snmp_sess_close(opened);
            opened = nullptr;
        }
        explicit_bzero(settings.securityAuthKey, sizeof settings.securityAuthKey);
        explicit_bzero(settings.securityPrivKey, sizeof settings.securityPrivKey);
        std::lock_guard lock(mutex);
        finished = true;
        why = std::move(text);
        if (abandoned && opened)
            snmp_sess_close(opened);
        else
            session = opened;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(done, &one, sizeof one);
    }
};

// The opening a reading left behind, until it ends: the library's state of one
// opening is not shared with another made meanwhile.
std::mutex g_leftMutex;
std::shared_ptr<V3Opening> g_left;

} // namespace

SnmpTableSource::WaitEnd SnmpTableSource::WaitReadable(int fd)
{
    for (;;) {
        if (Stopping())
            return WaitEnd::Stopped;
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_deadline)
            return WaitEnd::Deadline;
        pollfd polled[3] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now).count();
        const int ready = ::poll(polled, m_stopFd >= 0 ? 3 : 2, int(std::clamp<long long>(left, 0, 60'000)));
        if (ready > 0 && polled[0].revents)
            return WaitEnd::Ready;
    }
}

bool SnmpTableSource::OpenV3(netsnmp_session& s, const std::string& peer, const std::string& user, std::string& error)
{
    const std::string where = m_target.Address();
    auto opening = std::make_shared<V3Opening>();
    opening->settings = s;
    opening->peer = peer;
    opening->user = user;
    opening->settings.peername = opening->peer.data();
    opening->settings.securityName = opening->user.data();
    explicit_bzero(s.securityAuthKey, sizeof s.securityAuthKey);
    explicit_bzero(s.securityPrivKey, sizeof s.securityPrivKey);
    opening->done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (opening->done < 0) {
        error = where + ": " + std::strerror(errno);
        return false;
    }
    auto ended = [&](WaitEnd end) {
        error = where + ": " + (end == WaitEnd::Stopped ? std::string("the reading was stopped") : DeadlineText());
        return false;
    };
    {
        std::unique_lock lock(g_leftMutex);
        if (g_left) {
            const std::shared_ptr<V3Opening> left = g_left;
            lock.unlock();
            const WaitEnd end = WaitReadable(left->done);
            if (end != WaitEnd::Ready)
                return ended(end);
            lock.lock();
            if (g_left == left)
                g_left.reset();
        }
    }
    std::thread([opening] { opening->Run(); }).detach();
    const WaitEnd end = WaitReadable(opening->done);
    std::lock_guard lock(opening->mutex);
    if (end != WaitEnd::Ready && !opening->finished) {
        opening->abandoned = true;
        std::lock_guard left(g_leftMutex);
        g_left = opening;
        return ended(end);
    }
    m_session = opening->session;
    opening->session = nullptr;
    if (!m_session) {
        error = where + ": " + (IsTimeout(opening->code, opening->why) ? TimeoutText() : opening->why);
        return false;
    }
    return true;
}

bool SnmpTableSource::Open(std::string& error)
{
    if (m_session)
        return true;
    const SnmpTarget& t = m_target;
    const std::string where = t.Address();
    // The name is looked up here, in either family: the library would look up a
    // name for IPv4 alone.
    std::string peer;
    if (!PeerAddress(t.host, t.port, peer, error)) {
        error = where + ": " + error;
        return false;
    }
    netsnmp_session s;
    snmp_sess_init(&s);
    s.peername = peer.data();
    s.timeout = long(t.timeoutMs) * 1000L;
    s.retries = t.retries;
    std::string community = t.community;
    if (t.version != SnmpTarget::Version::V3) {
        s.version = t.version == SnmpTarget::Version::V1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        s.community = reinterpret_cast<u_char*>(community.data());
        s.community_len = community.size();
    } else {
        s.version = SNMP_VERSION_3;
        std::string user = t.user;
        s.securityName = user.data();
        s.securityNameLen = user.size();
        s.securityLevel = t.level == SnmpTarget::Level::AuthPriv     ? SNMP_SEC_LEVEL_AUTHPRIV
                          : t.level == SnmpTarget::Level::AuthNoPriv ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                                     : SNMP_SEC_LEVEL_NOAUTH;
        if (t.level != SnmpTarget::Level::NoAuthNoPriv) {
            const ProtocolId* auth = FindProtocol(kAuthProtocols, AuthProtocolIndex(t.authProtocol));
            if (!auth) {
                error = "unknown authentication protocol " + t.authProtocol;
                return false;
            }
            s.securityAuthProto = const_cast<oid*>(auth->id);
            s.securityAuthProtoLen = auth->length;
            s.securityAuthKeyLen = USM_AUTH_KU_LEN;
            std::string pass = t.authPassphrase;
            const int made =
                generate_Ku(s.securityAuthProto, u_int(s.securityAuthProtoLen), reinterpret_cast<u_char*>(pass.data()),
                            pass.size(), s.securityAuthKey, &s.securityAuthKeyLen);
            explicit_bzero(pass.data(), pass.size());
            if (made != SNMPERR_SUCCESS) {
                error = "cannot make the authentication key (a passphrase needs at least 8 characters)";
                return false;
            }
        }
        if (t.level == SnmpTarget::Level::AuthPriv) {
            const ProtocolId* priv = FindProtocol(kPrivProtocols, PrivProtocolIndex(t.privProtocol));
            if (!priv) {
                error = "unknown privacy protocol " + t.privProtocol;
                return false;
            }
            s.securityPrivProto = const_cast<oid*>(priv->id);
            s.securityPrivProtoLen = priv->length;
            s.securityPrivKeyLen = USM_PRIV_KU_LEN;
            std::string pass = t.privPassphrase.empty() ? t.authPassphrase : t.privPassphrase;
            const int made =
                generate_Ku(s.securityAuthProto, u_int(s.securityAuthProtoLen), reinterpret_cast<u_char*>(pass.data()),
                            pass.size(), s.securityPrivKey, &s.securityPrivKeyLen);
            explicit_bzero(pass.data(), pass.size());
            if (made != SNMPERR_SUCCESS) {
                error = "cannot make the privacy key (a passphrase needs at least 8 characters)";
                return false;
            }
        }
        return OpenV3(s, peer, user, error);
    }
    m_session = snmp_sess_open(&s);
    explicit_bzero(community.data(), community.size());
    if (!m_session) {
        error = where + ": " + LibraryError(&s, nullptr);
        return false;
    }
    return true;
}

std::string SnmpTableSource::TriesText() const
{
    return std::to_string(m_target.timeoutMs) + " ms (" + std::to_string(m_target.retries + 1) +
           (m_target.retries ? " tries)" : " try)");
}

std::string SnmpTableSource::TimeoutText() const
{
    return "no answer within " + TriesText() + ": the host is unreachable, no agent is running there" +
           (m_target.version == SnmpTarget::Version::V3 ? std::string() : std::string(", or the community is wrong"));
}

std::string SnmpTableSource::DeadlineText() const
{
    const int ms = m_target.deadlineMs;
    return "the reading did not end within its deadline of " +
           (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
           " (DeadlineSec in [Remote]) after " + std::to_string(m_requests) +
           (m_requests == 1 ? " request" : " requests");
}

// An agent without the version-neutral tables answers past them: no rows. The IPv6
// TCP sockets are the rows of two tables, the connections and the listeners.
bool SnmpTableSource::FetchRows(KernelRows rows, std::string& error)
{
    const KernelTable table = TableOf(rows);
    std::vector<SnmpTable> walked;
    switch (table) {
    case KernelTable::Tcp: walked = {SnmpTable::TcpConn}; break;
    case KernelTable::Udp: walked = {SnmpTable::Udp}; break;
    case KernelTable::Tcp6: walked = {SnmpTable::TcpConnection, SnmpTable::TcpListener}; break;
    case KernelTable::Udp6: walked = {SnmpTable::UdpEndpoint}; break;
    }
    KernelTables read;
    for (SnmpTable each : walked) {
        SnmpWalk walk(each, m_target.maxRows);
        if (!WalkTable(walk, error))
            return false;
        std::visit(
            [&](auto* got) {
                auto& all = *std::get<decltype(got)>(read.Of(table));
                if (all.empty())
                    all.swap(*got);
                else
                    all.insert(all.end(), got->begin(), got->end());
            },
            walk.rows.Of(table));
    }
    read.Swap(rows);
    return true;
}

namespace {

// The state of one request, filled by the library's callback.
struct PendingRequest {
    int id = 0;
    bool waiting = true;
    netsnmp_pdu* answer = nullptr; // a copy, ours to free
    int error = SNMPERR_SUCCESS;   // when not answered: the library's error number
};

int OnRequestEvent(int op, netsnmp_session* session, int id, netsnmp_pdu* pdu, void* magic)
{
    auto* pending = static_cast<PendingRequest*>(magic);
    if (id != pending->id && pdu && pdu->command != SNMP_MSG_REPORT)
        return 0; // an answer to an earlier request
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) {
        if (pdu->command == SNMP_MSG_REPORT) {
            const int type = snmpv3_get_report_type(pdu);
            if (type == SNMPERR_NOT_IN_TIME_WINDOW)
                return 1; // the library sends the request again with the agent's time
            pending->error = type;
            session->s_snmp_errno = type;
        } else if (pdu->command == SNMP_MSG_RESPONSE) {
            pending->answer = snmp_clone_pdu(pdu);
        } else {
            return 1;
        }
    } else if (op == NETSNMP_CALLBACK_OP_RESEND || op == NETSNMP_CALLBACK_OP_CONNECT) {
        return 1; // a retry sent, or a stream connected: still waiting
    } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        pending->error = SNMPERR_TIMEOUT;
    } else if (op == NETSNMP_CALLBACK_OP_DISCONNECT) {
        pending->error = SNMPERR_ABORT;
    } else {
        pending->error = session->s_snmp_errno ? session->s_snmp_errno : SNMPERR_GENERR;
    }
    pending->waiting = false;
    return 1;
}

} // namespace

SnmpTableSource::RequestEnd SnmpTableSource::Request(netsnmp_pdu* pdu, netsnmp_pdu*& answer, std::string& why)
{
    answer = nullptr;
    PendingRequest pending;
    ++m_requests;
    pending.id = snmp_sess_async_send(m_session, pdu, OnRequestEvent, &pending);
    if (pending.id == 0) {
        snmp_free_pdu(pdu);
        int code = 0;
        why = LibraryError(nullptr, m_session, &code);
        if (IsTimeout(code, why))
            why = TimeoutText();
        Close();
        return RequestEnd::Failed;
    }
    netsnmp_session* session = snmp_sess_session(m_session);
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
    bool undecodable = false; // an answer came that the library could not decode
    RequestEnd end = RequestEnd::Answered;
    std::vector<pollfd> polled;
    while (pending.waiting) {
        if (Stopping()) {
            end = RequestEnd::Stopped;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_deadline) {
            end = RequestEnd::Deadline;
            break;
        }
        // block 1 in: no limit of ours; 0 out: next holds the library's next timeout.
        int count = 0, block = 1;
        timeval next{};
        NETSNMP_LARGE_FD_ZERO(&fds);
        snmp_sess_select_info2(m_session, &count, &fds, &next, &block);
        polled.clear();
        for (int fd = 0; fd < count; ++fd) {
            if (NETSNMP_LARGE_FD_ISSET(fd, &fds))
                polled.push_back({fd, POLLIN, 0});
        }
        const size_t sessionFds = polled.size();
        polled.push_back({m_wake, POLLIN, 0});
        if (m_stopFd >= 0)
            polled.push_back({m_stopFd, POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now).count();
        if (!block)
            left = std::min<long long>(left, (long long)next.tv_sec * 1000 + (next.tv_usec + 999) / 1000);
        const int ready = ::poll(polled.data(), polled.size(), int(std::clamp<long long>(left, 0, 60'000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue; // a signal: Stopping() tells whether it ends the reading
            why = std::string("waiting for the answer failed: ") + std::strerror(errno);
            end = RequestEnd::Failed;
            break;
        }
        if (ready == 0) {
            snmp_sess_timeout(m_session); // sends again, or ends the request as timed out
            continue;
        }
        NETSNMP_LARGE_FD_ZERO(&fds);
        bool readable = false;
        for (size_t i = 0; i < sessionFds; ++i) {
            if (polled[i].revents) {
                NETSNMP_LARGE_FD_SET(polled[i].fd, &fds);
                readable = true;
            }
        }
        if (readable) {
            session->s_snmp_errno = SNMPERR_SUCCESS;
            snmp_sess_read2(m_session, &fds);
            if (session->s_snmp_errno == SNMPERR_BAD_PARSE)
                undecodable = true;
        }
    }
    netsnmp_large_fd_set_cleanup(&fds);
    if (end == RequestEnd::Answered && pending.answer) {
        answer = pending.answer;
        return end;
    }
    if (end == RequestEnd::Answered) {
        // Not answered: why the library gave up.
        if (pending.error == SNMPERR_TIMEOUT)
            why = undecodable ? "answers arrived that could not be decoded (damaged, or not SNMP); no readable answer "
                                "within " +
                                    TriesText()
                              : TimeoutText();
        else
            why = snmp_api_errstring(pending.error);
        end = RequestEnd::Failed;
    }
    // The request may still be queued with our callback: the session goes with it,
    // and the next reading opens a new one.
    Close();
    return end;
}

bool SnmpTableSource::WalkTable(SnmpWalk& walk, std::string& error)
{
    if (!Open(error))
        return false;
    const TableShape& shape = Shape(walk.table);
    const std::string where = m_target.Address();
    auto fail = [&](const std::string& why) {
        error = where + ": " + shape.name + ": " + why;
        return false;
    };
    const bool bulk = m_target.bulk && m_target.version != SnmpTarget::Version::V1;
    // Some agents answer a GETBULK that runs past the end of their view with
    // genErr or with cells out of place (and any may answer tooBig): the same
    // request is asked again for half as many rows, down to one, before the error
    // counts.
    int repetitions = std::max(1, m_target.maxRepetitions);
    for (;;) {
        netsnmp_pdu* pdu = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
        if (bulk) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = repetitions;
        }
        for (const std::vector<oid>& name : walk.names)
            snmp_add_null_var(pdu, name.data(), name.size());
        netsnmp_pdu* answer = nullptr;
        std::string why;
        const RequestEnd end = Request(pdu, answer, why);
        if (end == RequestEnd::Stopped)
            return fail("the reading was stopped");
        if (end == RequestEnd::Deadline)
            return fail(DeadlineText());
        if (end != RequestEnd::Answered) {
            // A failed request closed the session: the next reading starts a new one
            // (an agent restarted meanwhile).
            error = where + ": " + why;
            return false;
        }
        if (answer->errstat != SNMP_ERR_NOERROR) {
            const long status = answer->errstat, index = answer->errindex;
            snmp_free_pdu(answer);
            if (!bulk && status == SNMP_ERR_NOSUCHNAME)
                break; // SNMPv1: past the end of the agent's view
            if (bulk && repetitions > 1 && (status == SNMP_ERR_GENERR || status == SNMP_ERR_TOOBIG)) {
                repetitions /= 2;
                continue;
            }
            return fail("the agent answered with error status " + std::to_string(status) + " (" +
                        snmp_errstring(int(status)) + ") at binding " + std::to_string(index));
        }
        std::string fault;
        const AnswerOutcome outcome = TakeAnswer(walk, answer->variables, fault);
        snmp_free_pdu(answer);
        if (outcome == AnswerOutcome::TooManyRows)
            return fail(fault); // not the answer's fault: asking again cannot help
        if (outcome == AnswerOutcome::Fault && bulk && repetitions > 1) {
            // Agents in the field garble a GETBULK whose rows run past the end of
            // the table; the rows before the fault are kept, the rest asked again.
            repetitions /= 2;
            continue;
        }
        if (outcome == AnswerOutcome::Fault)
            return fail(fault);
        if (outcome == AnswerOutcome::Ended)
            break;
    }
    return true;
}

} // namespace kv
