#pragma once
// Readings of another host's tables off the window thread: one at a time on a
// worker thread, its end posted back to the thread whose event loop made the
// reader (the window's), so a slow or silent agent never freezes the window. The
// merge itself stays on that thread.
#include "viewer/engine/tablesource.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

namespace kv {

class RemoteReader : public QObject {
    Q_OBJECT
public:
    explicit RemoteReader(std::unique_ptr<RemoteTableSource> source, QObject* parent = nullptr);
    // Stops a reading under way and waits for it to end.
    ~RemoteReader() override;

    RemoteTableSource& Source() { return *m_source; }
    // Starts a reading of both tables; false (and nothing started) while one is
    // under way.
    bool Start();
    bool Busy() const { return m_busy; }

signals:
    // On the window thread when a reading ended; error is empty when it succeeded.
    void Done(bool ok, const QString& error);

private:
    std::unique_ptr<RemoteTableSource> m_source;
    std::thread m_worker;
    std::atomic<bool> m_busy{false};
};

} // namespace kv
