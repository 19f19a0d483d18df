// The frame's side of reading another host: Connect to..., readings off the window
// thread with at most one under way, the stale mark while the host does not answer,
// and the title naming the host.
#include "common/platform/settingsstore.h"
#include "common/window/problemnotice.h"
#include "viewer/engine/netnslist.h"
#include "viewer/remote/remoteoptions.h"
#include "viewer/remote/snmpmodule.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/ui/connectdlg.h"
#include "viewer/ui/viewerframe.h"

#include <QInputDialog>
#include <QStatusBar>
#include <QTimer>

#include <cctype>

namespace kv {

using namespace kv::viewer;

void CViewerFrame::OnConnect()
{
    // The fields start with the host read last; emptied, they mean this computer.
    RemoteRequest current;
    const std::vector<RemoteRequest> recent = LoadRecentHosts(m_store);
    if (!recent.empty())
        current = recent.front();
    CConnectDlg dlg(recent, current, this);
    if (m_connectHook)
        m_connectHook(dlg);
    if (dlg.exec() != QDialog::Accepted)
        return;
    ConnectTo(dlg.Request());
}

void CViewerFrame::OnNamespace()
{
    const std::vector<NetNamespaceEntry> entries = ListNetNamespaces();
    QStringList items{QStringLiteral("This computer (Portlume's own namespace)")};
    for (const NetNamespaceEntry& e : entries)
        items << QString::fromStdString(e.Label());
    bool ok = false;
    const QString chosen = QInputDialog::getItem(this, QStringLiteral("Namespace"),
                                                 QStringLiteral("Network &namespace:"), items, 0, false, &ok);
    if (!ok)
        return;
    const qsizetype index = items.indexOf(chosen);
    if (index <= 0) {
        UseRemoteSource(nullptr);
        return;
    }
    const NetNamespaceEntry& e = entries[size_t(index - 1)];
    const std::string spec = !e.name.empty() ? e.name : std::to_string(e.pid);
    UseRemoteSource(std::make_unique<NamespaceTableSource>(spec, "namespace " + e.Label()));
}

bool CViewerFrame::ConnectTo(const RemoteRequest& request)
{
    if (request.host.empty()) {
        UseRemoteSource(nullptr);
        return true;
    }
    SnmpTarget target;
    std::string why;
    if (!MakeSnmpTarget(request, LoadRemoteSettings(m_store), target, why)) {
        ShowProblem(*this, "Cannot connect to " + request.host + ": " + why);
        return false;
    }
    std::unique_ptr<RemoteTableSource> source = OpenSnmpSource(std::move(target), -1, why);
    if (!source) {
        ShowProblem(*this, "Cannot connect to " + request.host + ": " + why);
        return false;
    }
    AddRecentHost(m_store, request); // names and options only
    UseRemoteSource(std::move(source));
    return true;
}

void CViewerFrame::UseRemoteSource(std::unique_ptr<RemoteTableSource> source)
{
    // The rows of the host shown so far go; its log section ends, and the next one
    // starts with a line naming the new source.
    const bool logging = m_view->IsLogOpen();
    if (logging)
        m_view->CloseLog();
    m_view->Model().Clear();
    m_view->List().Clear();
    CommitHistory(true); // the rows of the source left end in the history
    m_view->Session().UseSource(std::move(source));
    statusBar()->clearMessage(); // what it said was of the source left
    m_stale = false;
    m_sourceRead = false;
    m_refreshPending = false;
    ShowSourceInTitle();
    if (logging)
        m_view->OpenLog();
    // The old rows are gone at once; until the first table comes, the list and the
    // count pane say that it is being read.
    if (Remote())
        m_view->SetSourceState(CConnView::SourceState::Reading, QString::fromStdString(Remote()->Source().Label()));
    else
        m_view->SetSourceState(CConnView::SourceState::Ready);
    ShowCounts();
    if (Remote())
        StartReading(true);
    else
        ApplySettings();
}

void CViewerFrame::StartReading(bool refresh)
{
    // One reading at a time: a timer tick while one is under way is skipped, a
    // refresh asked meanwhile is kept for when it ends.
    m_refreshPending = m_refreshPending || refresh;
    Remote()->Start();
}

void CViewerFrame::ReadingDone(bool ok, const QString& error)
{
    const bool refresh = m_refreshPending;
    m_refreshPending = false;
    if (!ok) {
        const QString label = QString::fromStdString(Remote()->Source().Label());
        if (!m_sourceRead) {
            // No table was ever read from it: nothing shown is stale. The empty list
            // and the status bar say that it did not answer, and why.
            m_view->SetSourceState(CConnView::SourceState::NoAnswer, label, error);
            ShowCounts();
            std::string text = label.toStdString() + " did not answer: " + error.toStdString();
            text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
            ShowProblem(*this, text);
            return;
        }
        // The last good table stays on screen; the title and status bar say it is old.
        m_stale = true;
        ShowSourceInTitle();
        ShowProblem(*this, "The table shown is stale: " + error.toStdString());
        return;
    }
    if (m_stale || m_view->GetSourceState() == CConnView::SourceState::NoAnswer) {
        m_stale = false;
        ShowSourceInTitle();
        statusBar()->showMessage(QString::fromStdString(Remote()->Source().Label()) + QStringLiteral(" answers again"));
    }
    m_sourceRead = true;
    m_view->SetSourceState(CConnView::SourceState::Ready);
    if (refresh)
        ApplySettings();
    else
        m_view->UpdateTable(false);
}

void CViewerFrame::ShowSourceInTitle()
{
    QString title = ResourceString(IDR_MAINFRAME);
    if (Remote()) {
        title += QStringLiteral(" - ") + QString::fromStdString(Remote()->Source().Label());
        if (m_stale)
            title += QStringLiteral(" (stale)");
    }
    setWindowTitle(title);
}

} // namespace kv
