#pragma once
// Everything of the connection list view that is not a widget: the settings block,
// the table reader, the records with their merge and marks, the change log and the
// use of the name resolver. The window's list view holds one and draws the rows it
// is told about; the headless front end holds one with no rows to draw.
//
// A cycle: UpdateTable(refresh) walks the tables into the CConnList, which calls
// back here (log line, name lookups) and then on the view's ConnListOwner. The
// extras (connextras.h) ride on the cycle; they tell back only through
// ConnExtrasNotices.
#include "viewer/engine/connclock.h"
#include "viewer/engine/connclose.h"
#include "viewer/engine/connextras.h"
#include "viewer/engine/connlist.h"
#include "viewer/engine/connlog.h"
#include "viewer/engine/mibtable.h"
#include "viewer/engine/sourceagent.h"
#include "viewer/engine/tablesource.h"
#include "viewer/engine/viewoptions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv {

class NameResolver;
struct HostAnswer;

// Told of every change line as the log gets it (also while no log is open): the
// record and its mark character, '+' new, '*' changed, '-' vanished, or ' ' for a
// row listed by a refresh cycle.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void Change(const CConnItem& item, char mark) = 0;
};

class ConnEngine : private ConnListOwner, private ConnExtrasNotices {
public:
    // view receives the row operations (may be null); neither is owned.
    ConnEngine(const ConnClock& clock, ConnListOwner* view);
    void SetView(ConnListOwner* view) { m_view = view; }
    ~ConnEngine() override; // closes the log with its end line

    ConnEngine(const ConnEngine&) = delete;
    ConnEngine& operator=(const ConnEngine&) = delete;

    // The settings block (loaded and saved by the owner, see viewoptions.h).
    ViewOptions options;

    // Loads the agent module; or reads through an agent in this process.
    bool Init();
    bool Init(MibAgentApi& agent);
    // Reads the rows of a source read ahead of each cycle (another host; not
    // owned): its owner calls source.Fetch before UpdateTable. The log's start line
    // names the source. This computer's ended sockets are then no rows of it, and
    // owners and figures come only from the source's own kernel (DiagReader).
    bool Init(RemoteTableSource& source);
    RemoteTableSource* Remote() const { return m_remote; }

    // The resolver that new rows ask for their names (not owned; may be null). Its
    // answers go to OnNameAnswer. Set to null, rows are never looked up, and the
    // list keeps no index of their addresses.
    void SetResolver(NameResolver* resolver)
    {
        m_resolver = resolver;
        m_list.KeepAddresses(resolver != nullptr);
    }
    // Not owned; may be null.
    void SetChangeObserver(ChangeObserver* observer) { m_observer = observer; }

    // One update cycle: listen flag, snapshot, TCP and UDP walks as the settings
    // say, sweep.
    void UpdateTable(bool refresh);
    // Copies the mark times into the list and runs a refresh cycle; the view then
    // redraws every row.
    void ApplySettings();

    // The change log, on options.LogFile.
    bool OpenLog();
    // The change log on a descriptor the log takes over (standard output).
    bool OpenLogOn(int fd);
    void CloseLog();
    bool WriteLogLine(const std::string& message);
    void LogItem(const CConnItem& item);
    bool IsLogOpen() const { return m_log.IsOpen(); }
    // Why the last open or write of the log failed, in the system's words.
    const std::string& LogError() const { return m_log.Error(); }
    // Told once for each failure of the log, with the whole text ("cannot open the
    // log file X: reason", "writing the log file X failed: reason"); may be empty.
    std::function<void(const std::string& text)> onLogFailure;
    // The log's name lines ("# address = name") end in the address's AS and country
    // ("as=64512 country=ZZ", AppendOwnerFields) from the databases named here.
    bool logAs = false, logCountry = false;
    // The Logging command: flips options.Log, then opens or closes the log.
    void ToggleLogging();

    // Closes the record's socket (connclose.h): this computer's rows only. A closed
    // one is logged "x TCP a:p b:q closed by the user".
    CloseResult CloseConnection(const CConnItem& item);

    // An answer of the resolver: the "#" log line, then the names go into the
    // records.
    void OnNameAnswer(const HostAnswer& answer);

    // The last cycle's walk ended on an error of the loaded agent: rows may be
    // missing from it.
    bool ReadFailed() const { return m_readFailed; }

    CConnList& List() { return m_list; }
    const CConnList& List() const { return m_list; }
    CConnMib& Mib() { return m_mib; }
    // Ended sockets, owners and figures (connextras.h).
    ConnExtras& Extras() { return *m_extras; }
    // A record's owner was found or changed: the view redraws its row.
    void OwnerChanged(CConnItem& item) override { ItemNamed(item); }

private:
    void CheckLogStillOpen(bool wasOpen);
    void ItemAdded(CConnItem& item) override;
    void ItemRemoved(CConnItem& item) override;
    void ItemChanged(CConnItem& item) override;
    void ItemNamed(CConnItem& item) override;
    void LogNote(const std::string& text) override { WriteLogLine(text); }

    ConnListOwner* m_view;
    CConnList m_list;
    CConnMib m_mib;
    ConnLog m_log;
    std::string m_logPath; // the file the log was last opened on
    NameResolver* m_resolver = nullptr;
    ChangeObserver* m_observer = nullptr;
    bool m_readFailed = false;
    RemoteTableSource* m_remote = nullptr;
    std::unique_ptr<SourceAgent> m_remoteAgent;
    std::unique_ptr<ConnCloser> m_closer; // made at the first close
    std::unique_ptr<ConnExtras> m_extras; // last: it may still post to the view
};

} // namespace kv
