#pragma once
// A connection session: everything the connection list shows, without a widget.
// It owns the clock, the name service and resolver, the engine (settings, table
// reader, records, change log, ended sockets, owners and figures) and runs the
// update cycles; its answers (names, owners) arrive on the thread of its event
// loop. A view registers as the receiver of the row changes and draws them; the
// window's front end and the tests drive a session alike.
#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "viewer/engine/connclock.h"
#include "viewer/engine/connengine.h"
#include "viewer/engine/destroywatch.h"
#include "viewer/engine/mibtable.h"
#include "viewer/engine/remotereader.h"
#include "viewer/engine/tablesource.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// What a session runs on: the clock, the table agent and the name service. Null
// members take the real ones (system clock, the agent module, getnameinfo).
struct ViewerEnv {
    const ConnClock* clock = nullptr;
    MibAgentApi* agent = nullptr;
    HostLookupService* lookup = nullptr;
    // The notifications of sockets that end: the kernel's with the real agent,
    // none with another agent unless this gives a watch.
    std::function<std::unique_ptr<DestroyWatch>()> endedWatch;
};

// How a session does its work; the defaults are the window's. A front end without
// a window (--once, --watch) asks for more lookups at once, owners looked up within
// the cycle, its own choice of when to watch ended sockets, and no names at all for
// a numeric listing.
struct SessionSetup {
    size_t lookupWorkers = AsyncHostLookup::kDefaultWorkers; // of the name service it makes
    int lookupShutdownWait = 500;  // milliseconds its end waits for lookups inside the C library
    size_t parallelNames = 1;      // lookups the resolver runs at once
    bool names = true;             // false: rows are never looked up
    bool ownersOffThread = true;   // false: owners are looked up within the cycle
    bool watchEndedAtStart = true; // false: the front end starts Extras().WatchEnded() itself
};

class ConnSession : public QObject {
    Q_OBJECT
public:
    explicit ConnSession(const ViewerEnv& env, const SessionSetup& setup = {}, QObject* parent = nullptr);
    ~ConnSession() override; // closes the log; no answer comes after it

    ConnSession(const ConnSession&) = delete;
    ConnSession& operator=(const ConnSession&) = delete;

    // Where the row changes go (the list view), or null; not owned.
    void SetView(ConnListOwner* view) { m_engine->SetView(view); }

    // Loads the agent, starts the resolver and the watch of sockets that end, and
    // sends the owners' answers back to this thread. False when the agent could not
    // be loaded: the session still runs, with no rows.
    bool Start();
    // As Start, with the rows read from source instead of this computer's table, on
    // this thread and only when ReadHere is called (no reader thread): for a front
    // end that waits for each reading anyway.
    bool Start(std::unique_ptr<RemoteTableSource> source);
    // One reading of the source given to Start, of what the options show; true
    // without such a source. A failed reading keeps the last table.
    bool ReadHere();
    RemoteTableSource* SourceHere() const { return m_here.get(); }
    // Names asked for and not answered yet.
    size_t PendingNames() const { return m_resolver ? m_resolver->PendingCount() : 0; }
    // Reads this computer's table again (its agent as at Start).
    bool UseLocalTable();
    // Reads through source from now on, ahead of each cycle and off this thread
    // (RemoteReader); null: this computer's table again. A reading of the source
    // left that is under way is cancelled, and its reader kept until it ends.
    void UseSource(std::unique_ptr<RemoteTableSource> source);
    // The reader of the source shown, null for this computer's table.
    RemoteReader* Remote() const { return m_remote.get(); }
    // Readers of sources left while their reading was under way, until it ends.
    size_t RetiredReaders() const { return m_retired.size(); }

    // Where Trace and Ping run: the network namespace the file names (the one whose
    // table is read, set by UseSource), labelled for messages; empty: this computer's.
    const std::string& ToolNamespace() const { return m_toolNamespace; }
    void SetToolNamespace(std::string file, std::string label)
    {
        m_toolNamespace = std::move(file);
        m_toolNamespaceLabel = std::move(label);
    }
    // Starts a tool program with the parameter text where the tools run. When it
    // did not start, text says why: root's rule for the program or a namespace that
    // refused it (problem: the window's own reason, for its status bar), else
    // "Can't execute program(code): program parameters".
    struct ToolStart {
        bool started = false;
        bool problem = false;
        std::string text;
    };
    ToolStart StartTool(const std::string& program, const std::string& parameters) const;

signals:
    // A reading of the source shown ended (error empty when it succeeded); the
    // cycle that merges it is the owner's to run.
    void ReadingDone(bool ok, const QString& error);
    // A name's answer reached the rows.
    void NameAnswered();

public:
    ConnEngine& Engine() { return *m_engine; }
    const ConnEngine& Engine() const { return *m_engine; }
    ViewOptions& Options() { return m_engine->options; }
    CConnList& List() { return m_engine->List(); }
    const ConnClock& Clock() const { return m_clock; }

    // One update cycle; refresh is true for the Update command and settings changes.
    void UpdateTable(bool refresh) { m_engine->UpdateTable(refresh); }
    // Copies the mark times into the list and runs a refresh cycle.
    void ApplySettings() { m_engine->ApplySettings(); }

private:
    std::unique_ptr<SystemConnClock> m_ownClock;
    const ConnClock& m_clock;
    std::unique_ptr<HostLookupService> m_ownLookup;
    HostLookupService& m_lookup;
    SessionSetup m_setup;
    MibAgentApi* m_agent;
    std::function<std::unique_ptr<DestroyWatch>()> m_endedWatch;
    std::unique_ptr<ConnEngine> m_engine;      // the records the view's rows point into
    std::unique_ptr<NameResolver> m_resolver;  // answers into the engine
    std::unique_ptr<RemoteTableSource> m_here; // read on this thread (Start(source))
    std::unique_ptr<RemoteReader> m_remote;
    std::string m_toolNamespace, m_toolNamespaceLabel;
    std::vector<std::unique_ptr<RemoteReader>> m_retired; // readings still ending
    void Retire(std::unique_ptr<RemoteReader> reader);
};

} // namespace kv
