/*
 * Holds the storage behind a connection record and the texts made from it. To keep records small,
 * IPv6 ends and socket extras live in heap blocks behind the single tagged word of SocketExtraBox,
 * and equal host names share one counted string in a table guarded by a mutex. Service names are
 * read from the platform once and kept for the life of the process. The address and port writers
 * put these names into the row text, or numbers where resolving is off or no name is known.
 */
#include "viewer/engine/connitem.h"

#include "viewer/engine/conncolumns.h"

#include "common/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <cerrno>

namespace kv {

// A table holds tens of thousands of records: every byte of one counts that often.
static_assert(sizeof(CConnItem) <= 64, "a record outgrew its 64 bytes");

namespace {

// An extra with room for the figures after it.
struct SocketExtraWithFigures : SocketExtra {
    TcpFigures figures;
};

} // namespace

// hasFigures tells which type was allocated, so the cast is valid only while the flag is true.
// Records without figures share one default object.
const TcpFigures& SocketExtra::Figures() const
{
    static const TcpFigures unknown;
    return hasFigures ? static_cast<const SocketExtraWithFigures*>(this)->figures : unknown;
}

// Both blocks are allocated anew, since each box deletes its own.
SocketExtraBox::SocketExtraBox(const SocketExtraBox& other)
{
    if (const Ipv6Ends* ends = other.Ends())
        SetEnds(ends->local, ends->remote);
    SetExtra(Copy(other.Extra()));
}

SocketExtra& SocketExtraBox::Make()
{
    if (!Extra())
        SetExtra(new SocketExtra());
    return *Extra();
}

// An extra without figures is replaced by a larger one with the same contents, so references from
// an earlier Make() are invalid afterwards.
TcpFigures& SocketExtraBox::MakeFigures()
{
    SocketExtra* extra = Extra();
    if (!extra || !extra->hasFigures) {
        auto* grown = new SocketExtraWithFigures();
        if (extra)
            static_cast<SocketExtra&>(*grown) = *extra;
        // Set after the copy, which brings the old extra's false flag along.
        grown->hasFigures = true;
        SetExtra(grown);
    }
    return static_cast<SocketExtraWithFigures*>(Extra())->figures;
}

// m_bits is either a pointer to the extra or, with kEndsBit set, a pointer to a block that holds
// the ends and the extra's pointer. The first call changes from one form to the other; later calls
// only overwrite the addresses.
void SocketExtraBox::SetEnds(const Ipv6Bytes& local, const Ipv6Bytes& remote)
{
    if (!(m_bits & kEndsBit)) {
        auto* block = new EndsBlock;
        // The extra moves into the block before m_bits is overwritten, else its only pointer would
        // be lost.
        block->extra = reinterpret_cast<SocketExtra*>(m_bits);
        m_bits = reinterpret_cast<uintptr_t>(block) | kEndsBit;
    }
    AsEnds()->ends = {local, remote};
}

// Takes ownership of extra and deletes the one held before, so it must not be given the pointer it
// already holds. Null just removes the extra.
void SocketExtraBox::SetExtra(SocketExtra* extra)
{
    if (m_bits & kEndsBit) {
        Delete(AsEnds()->extra);
        AsEnds()->extra = extra;
        return;
    }
    Delete(reinterpret_cast<SocketExtra*>(m_bits));
    m_bits = reinterpret_cast<uintptr_t>(extra);
}

// Copies by the allocated type: a plain SocketExtra copy would lose the figures but keep the flag
// that promises them.
SocketExtra* SocketExtraBox::Copy(const SocketExtra* extra)
{
    if (!extra)
        return nullptr;
    if (extra->hasFigures)
        return new SocketExtraWithFigures(*static_cast<const SocketExtraWithFigures*>(extra));
    return new SocketExtra(*extra);
}

// Casts back so that delete sees the type that new made. Null is allowed.
void SocketExtraBox::Delete(SocketExtra* extra)
{
    if (extra && extra->hasFigures)
        delete static_cast<SocketExtraWithFigures*>(extra);
    else
        delete extra;
}

void SocketExtraBox::Release()
{
    // The extra goes first, because with ends its pointer lies inside the block deleted next.
    SetExtra(nullptr);
    if (m_bits & kEndsBit)
        delete AsEnds();
    m_bits = 0;
}

// States count from 1, so 5 gives names[4], "ESTABLISHED". Any other number is written as digits
// into one static buffer, which the next such call overwrites.
const char* TcpStateName(uint32_t state)
{
    static const char* const names[] = {"CLOSED",      "LISTEN",    "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT",
                                        "LAST_ACK",    "CLOSING",   "TIME_WAIT", "DELETE_TCB"};
    if (state >= 1 && state <= 12)
        return names[state - 1];
    static char buffer[16];
    *PutDecimal(buffer, state) = '\0';
    return buffer;
}

// ---- shared host names ------------------------------------------------------------

struct HostName::Shared {
    std::string text;
    // The number of HostName objects holding this text; read and changed only under the table's
    // lock.
    size_t refs;
};

namespace {

// Every name held by some record, by its text. Records live on one thread, but
// names are plain values that tests and several engines may hold anywhere.
struct NameTable {
    std::mutex lock;
    // The keys are views of the text inside each Shared, so an entry must be erased before its
    // Shared is deleted, and the text must not change meanwhile.
    std::unordered_map<std::string_view, HostName::Shared*> byText;
};

NameTable& Names()
{
    static NameTable* table = new NameTable; // outlives every static record
    return *table;
}

// str() returns a reference, so an empty name needs a string that lasts.
const std::string& EmptyText()
{
    static const std::string empty;
    return empty;
}

} // namespace

HostName::HostName(const char* text)
{
    if (text)
        Set(text, std::strlen(text));
}

HostName::HostName(const HostName& other) : m_shared(other.m_shared)
{
    if (m_shared) {
        std::lock_guard<std::mutex> hold(Names().lock);
        ++m_shared->refs;
    }
}

HostName& HostName::operator=(const HostName& other)
{
    if (this != &other && m_shared != other.m_shared) {
        // Release takes the same lock, which is not recursive, so it must finish before the lock
        // is taken below. The other name's own reference keeps its text alive in between.
        Release();
        if (other.m_shared) {
            std::lock_guard<std::mutex> hold(Names().lock);
            ++other.m_shared->refs;
            m_shared = other.m_shared;
        }
    }
    return *this;
}

HostName& HostName::operator=(HostName&& other) noexcept
{
    if (this != &other) {
        Release();
        // The reference changes hands, so the count stays as it is.
        m_shared = other.m_shared;
        other.m_shared = nullptr;
    }
    return *this;
}

HostName& HostName::operator=(const char* text)
{
    if (!text)
        Release();
    else
        Set(text, std::strlen(text));
    return *this;
}

const std::string& HostName::str() const { return m_shared ? m_shared->text : EmptyText(); }

void HostName::Set(const char* text, size_t length)
{
    // Setting the name already held is settled here without the lock or the table.
    if (m_shared && m_shared->text.size() == length && std::memcmp(m_shared->text.data(), text, length) == 0)
        return;
    Release();
    if (length == 0)
        return;
    NameTable& names = Names();
    std::lock_guard<std::mutex> hold(names.lock);
    auto it = names.byText.find(std::string_view(text, length));
    if (it != names.byText.end()) {
        ++it->second->refs;
        m_shared = it->second;
        return;
    }
    auto* shared = new Shared{std::string(text, length), 1};
    // The key views the new object's own string, since the caller's text may not outlive this
    // call.
    names.byText.emplace(std::string_view(shared->text), shared);
    m_shared = shared;
}

void HostName::Release()
{
    if (!m_shared)
        return;
    NameTable& names = Names();
    std::lock_guard<std::mutex> hold(names.lock);
    // Counting down and erasing happen under one lock, so Set cannot find an entry whose count has
    // reached zero. Three records named "host-a" share one entry with refs 3, and it goes with the
    // last of them.
    if (--m_shared->refs == 0) {
        names.byText.erase(std::string_view(m_shared->text));
        delete m_shared;
    }
    m_shared = nullptr;
}

// Counts distinct texts, not the names that hold them.
size_t HostName::SharedCount()
{
    NameTable& names = Names();
    std::lock_guard<std::mutex> hold(names.lock);
    return names.byText.size();
}

std::ostream& operator<<(std::ostream& out, const HostName& name) { return out << name.str(); }

// ---- texts --------------------------------------------------------------------------

namespace {

// The platform's service names, read once: the database enumerated in its own
// order, the first entry of a port (for either protocol) kept, as a lookup by port
// answers. A database that cannot be enumerated is asked port by port instead. A
// name that would not pass as a host name (control characters, an endless entry)
// counts as none, so the port shows its number.
std::unique_ptr<std::string> Usable(const char* name)
{
    if (!name || !IsValidHostName(name))
        return nullptr;
    return std::make_unique<std::string>(name);
}

struct ServiceTable {
    std::mutex lock;
    bool enumerated = false;
    bool complete = false;                                       // every port the database names is known
    std::unordered_map<int, std::unique_ptr<std::string>> known; // null: no name

    // Must be called with the lock held: it fills known, and getservent_r steps through a position
    // shared by the whole process.
    void Enumerate()
    {
        enumerated = true;
        setservent(0);
        servent entry{};
        servent* found = nullptr;
        std::vector<char> buffer(4096);
        for (;;) {
            const int rc = getservent_r(&entry, buffer.data(), buffer.size(), &found);
            // ERANGE means that the entry did not fit; the buffer doubles from 4096 bytes up to 1
            // MiB, and beyond that the enumeration ends.
            if (rc == ERANGE && buffer.size() < 1 << 20) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc != 0 || !found)
                break;
            const int port = ntohs(uint16_t(found->s_port));
            if (!known.count(port))
                known.emplace(port, Usable(found->s_name));
        }
        endservent();
        // Finding nothing counts as a failed enumeration, which leaves ServiceName to ask for each
        // port.
        complete = !known.empty();
    }
};

} // namespace

// The pointer stays good after the lock is released, because entries are never erased or replaced
// and the table is never freed.
const std::string* ServiceName(int port)
{
    static auto* table = new ServiceTable; // outlives every static record
    std::lock_guard<std::mutex> hold(table->lock);
    if (!table->enumerated)
        table->Enumerate();
    auto it = table->known.find(port);
    if (it != table->known.end())
        return it->second.get();
    if (table->complete || port < 0 || port > 0xFFFF)
        return nullptr;
    std::unique_ptr<std::string> name;
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyport_r(htons(uint16_t(port)), nullptr, &entry, buffer, sizeof buffer, &found) == 0 && found)
        name = Usable(found->s_name);
    // A missing name is stored as null too, so each port is asked for only once.
    return table->known.emplace(port, std::move(name)).first->second.get();
}

void AppendAddressText(std::string& out, bool resolve, const HostAddress& address, const HostName& name)
{
    if (resolve && !name.empty()) {
        out += name.str();
        return;
    }
    if (resolve && address.IsZero()) {
        out += '*';
        return;
    }
    char text[kIpv6TextMax];
    out.append(text, address.IsV6() ? PutIpv6(text, address.bytes) : PutDotted(text, address.V4()));
}

void AppendPortText(std::string& out, bool resolve, int port)
{
    if (resolve && port == 0) {
        out += '*';
        return;
    }
    if (resolve) {
        if (const std::string* name = ServiceName(port)) {
            out += *name;
            return;
        }
    }
    // Signed: a negative port (a bad answer) shows with its minus sign.
    char text[11];
    // Eleven characters hold a minus sign and ten digits; no terminator is needed, as append takes
    // the range up to PutDecimal's end.
    char* p = text;
    if (port < 0)
        *p++ = '-';
    // Negating as unsigned also works for the lowest int, whose positive value does not fit in an
    // int: it gives 2147483648.
    out.append(text, PutDecimal(p, port < 0 ? 0u - uint32_t(port) : uint32_t(port)));
}

// Passes false for resolve, so logged addresses and ports stay numeric whatever the display shows.
std::string CConnItem::GetLogText() const { return RowText(false, *this); }

// A UDP key leaves the remote end empty, so it depends on the local end alone; TCP needs both
// ends.
SocketKey CConnItem::Key() const
{
    if (!IsTcp())
        return {IPPROTO_UDP, {LocalAddress(), localPort}, {}};
    return {IPPROTO_TCP, {LocalAddress(), localPort}, {RemoteAddress(), remotePort}};
}

const Ipv6Bytes& CConnItem::NoIpv6()
{
    static const Ipv6Bytes none{};
    return none;
}

// The flag and the ends are set together, because the flag tells readers such as
// ConnFilter::Matches which addresses to use.
void CConnItem::SetIpv6(const Ipv6Bytes& local, const Ipv6Bytes& remote)
{
    v6 = true;
    extra.SetEnds(local, remote);
}

} // namespace kv
