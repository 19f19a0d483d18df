/*
 * Runs the update cycle of the connection list and stands between the list and its view. The table
 * reader fills the list, the list calls back here for each row added, changed, removed or named,
 * and the callbacks write the change log, tell the observer, pass the row to the view and ask for
 * host names. Log writes go through wrappers that compare the log's state before and after, so a
 * failure is reported when it happens. The extras must be called around the reading and the sweep
 * in the order UpdateTable keeps.
 */
#include "viewer/engine/connengine.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/netowner/netowner.h"
#include "viewer/engine/conncolumns.h"

#include <cstdio>

namespace kv {

ConnEngine::ConnEngine(const ConnClock& clock, ConnListOwner* view)
    : m_view(view), m_list(clock, this), m_mib(&m_list), m_log(clock),
      m_extras(std::make_unique<ConnExtras>(m_list, options, static_cast<ConnExtrasNotices&>(*this)))
{
    // Lets the extras listen to the dumps the reader makes during a walk, so a table dumped whole
    // there need not be dumped again for owners and figures.
    m_extras->tapDumps = [this](const DiagDumpTap* tap) { return m_mib.SetDumpTap(tap); };
}

ConnEngine::~ConnEngine()
{
    onLogFailure = nullptr; // its owner may be half gone by now
    CloseLog();
    m_extras.reset(); // its lookups end before the list goes
    // The list member is destroyed after this body; detached, it can no longer call back into the
    // engine or the view.
    m_list.SetOwner(nullptr);
}

bool ConnEngine::Init()
{
    m_remote = nullptr;
    m_extras->UseKernel(ConnExtras::Kernel::Own);
    m_log.startNote.clear();
    const bool ok = m_mib.Init();
    m_remoteAgent.reset(); // after the reader has let go of it
    return ok;
}

bool ConnEngine::Init(MibAgentApi& agent)
{
    m_remote = nullptr;
    m_extras->UseKernel(ConnExtras::Kernel::Own);
    m_log.startNote.clear();
    const bool ok = m_mib.Init(agent);
    m_remoteAgent.reset();
    return ok;
}

bool ConnEngine::Init(RemoteTableSource& source)
{
    auto agent = std::make_unique<SourceAgent>(source);
    const bool ok = m_mib.Init(*agent);
    m_remoteAgent = std::move(agent); // the one before, after the reader has let go of it
    m_remote = &source;
    // Only the kernel that holds the rows may add to them.
    std::unique_ptr<SocketDiagReader> reader = source.DiagReader();
    // Worked out before the call because reader is moved from in its argument list, where the
    // order of evaluation is not fixed.
    const ConnExtras::Kernel kernel = reader ? ConnExtras::Kernel::Other : ConnExtras::Kernel::None;
    m_extras->UseKernel(kernel, std::move(reader));
    m_log.startNote = " (" + source.Label() + ")";
    return ok;
}

void ConnEngine::UpdateTable(bool refresh)
{
    m_extras->BeforeReading(); // sockets that ended since the last reading
    m_mib.listen = options.Listen;
    m_list.BeginSnapshot(refresh);
    // Each walk stands to the left of && so that it runs even after an earlier one failed: if TCP
    // over IPv4 fails, the other tables are still read and read stays false.
    bool read = true;
    if (options.TCP && options.IPv4)
        read = m_mib.WalkTcp(AF_INET) && read;
    if (options.TCP && options.IPv6)
        read = m_mib.WalkTcp(AF_INET6) && read;
    if (options.UDP && options.IPv4)
        read = m_mib.WalkUdp(AF_INET) && read;
    if (options.UDP && options.IPv6)
        read = m_mib.WalkUdp(AF_INET6) && read;
    m_readFailed = !read && m_mib.Loaded();
    // Between BeginSweep and EndSweep, ItemChanged hands vanished rows to the extras, whose next
    // BeforeReading then skips sockets whose end is already logged.
    m_extras->BeginSweep();
    m_list.Sweep(refresh);
    m_extras->EndSweep();
    m_extras->AfterReading();
}

void ConnEngine::ApplySettings()
{
    // The times must be in the list before the cycle below runs on them.
    m_list.secNew = options.SecNew;
    m_list.secSta = options.SecSta;
    m_list.secDel = options.SecDel;
    UpdateTable(true);
}

bool ConnEngine::OpenLog()
{
    if (m_log.IsOpen())
        return true;
    // Kept apart from the setting, so a later failure names the file actually opened even if
    // options.LogFile has changed since.
    m_logPath = options.LogFile;
    if (m_log.OpenLog(m_logPath))
        return true;
    if (onLogFailure)
        onLogFailure("cannot open the log file " + m_logPath + ": " + m_log.Error());
    return false;
}

// A write that failed has closed the log: said once, when it happens.
void ConnEngine::CheckLogStillOpen(bool wasOpen)
{
    // A normal close also turns an open log into a closed one; only the error text tells a failure
    // from it.
    if (wasOpen && !m_log.IsOpen() && !m_log.Error().empty() && onLogFailure)
        onLogFailure("writing the log file " + m_logPath + " failed: " + m_log.Error());
}

void ConnEngine::CloseLog()
{
    const bool wasOpen = m_log.IsOpen();
    m_log.CloseLog();
    CheckLogStillOpen(wasOpen);
}

bool ConnEngine::WriteLogLine(const std::string& message)
{
    const bool wasOpen = m_log.IsOpen();
    const bool ok = m_log.WriteLogLine(message);
    CheckLogStillOpen(wasOpen);
    return ok;
}

CloseResult ConnEngine::CloseConnection(const CConnItem& item)
{
    // A row of another host names no socket here, though one with the same addresses and ports
    // could exist.
    if (m_remote)
        return {false, false, "only this computer's connections are closed"};
    if (!m_closer)
        m_closer = std::make_unique<ConnCloser>();
    CloseResult r = m_closer->Close(item);
    if (r.closed)
        WriteLogLine(ClosedLogLine(item));
    return r;
}

bool ConnEngine::OpenLogOn(int fd)
{
    if (m_log.IsOpen())
        return true;
    m_logPath = "standard output";
    return m_log.OpenDescriptor(fd);
}

void ConnEngine::LogItem(const CConnItem& item)
{
    const bool wasOpen = m_log.IsOpen();
    m_log.LogItem(item, m_list.Refresh());
    CheckLogStillOpen(wasOpen);
    if (!m_observer)
        return;
    // Runs whether or not a log is open. An unmarked row gives ' ' in a refresh cycle and is told;
    // in other cycles it gives '\0' and is not.
    if (const char mark = ChangeMark(item, m_list.Refresh()); mark != '\0')
        m_observer->Change(item, mark);
}

void ConnEngine::ToggleLogging()
{
    options.Log = !options.Log;
    if (options.Log)
        OpenLog();
    else
        CloseLog();
}

void ConnEngine::OnNameAnswer(const HostAnswer& answer)
{
    // The lookup service already refuses names that are not host names; check again
    // here, since this is where a name reaches the log file.
    const std::string address = AddressText(answer.address);
    // A lookup that succeeded with an unacceptable name takes the failure branch too, logged with
    // kLookupBadName in place of code 0.
    if (answer.error == 0 && IsValidHostName(answer.name)) {
        std::string line = "# " + address + " = " + answer.name;
        AppendOwnerFields(line, &answer.address, logAs, logCountry);
        WriteLogLine(line);
        m_list.OnNameResolved(answer.address, answer.name.c_str());
    } else {
        char text[96];
        // The cast logs a negative code as its unsigned 16-bit value: -2 reads 65534.
        std::snprintf(text, sizeof text, "# %s Resolve failed (code=%d)", address.c_str(),
                      answer.error == 0 ? kLookupBadName : int(uint16_t(answer.error)));
        WriteLogLine(text);
        m_list.OnNameResolved(answer.address, nullptr);
    }
}

void ConnEngine::ItemAdded(CConnItem& item)
{
    LogItem(item);
    if (m_view)
        m_view->ItemAdded(item);
    if (!m_resolver)
        return;
    // Rows that still show an address answer for it first; then the resolver's cache,
    // or a lookup whose answer comes later through OnNameAnswer.
    std::string name;
    auto ask = [&](bool local) {
        if (m_list.TakeShownName(item, local))
            return;
        // Both sides share this string, so the local name must not linger when the remote side is
        // asked.
        name.clear();
        const bool cached =
            item.v6 ? m_resolver->Lookup(HostAddress::V6(local ? item.LocalAddr6() : item.RemoteAddr6()), name)
                    : m_resolver->Lookup(local ? item.localAddr : item.remoteAddr, name);
        if (cached)
            m_list.NameSide(item, local, name);
    };
    if (item.HasLocalAddress())
        ask(true);
    if (item.IsTcp() && item.HasRemoteAddress())
        ask(false);
}

// Writes no log line: the row's end is logged in ItemChanged when it is marked deleted.
void ConnEngine::ItemRemoved(CConnItem& item)
{
    if (m_view)
        m_view->ItemRemoved(item);
}

void ConnEngine::ItemChanged(CConnItem& item)
{
    if (m_extras->Sweeping() && item.mark == MARK_DELETED)
        m_extras->Swept(item);
    LogItem(item);
    if (m_view)
        m_view->ItemChanged(item);
}

// Also reached through OwnerChanged. A name or owner is no change of the connection, so only the
// view hears of it.
void ConnEngine::ItemNamed(CConnItem& item)
{
    if (m_view)
        m_view->ItemNamed(item);
}

} // namespace kv
