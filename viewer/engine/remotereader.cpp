#include "viewer/engine/remotereader.h"

#include <QMetaObject>

namespace kv {

RemoteReader::RemoteReader(std::unique_ptr<RemoteTableSource> source, QObject* parent)
    : QObject(parent), m_source(std::move(source))
{
}

RemoteReader::~RemoteReader()
{
    m_source->Cancel();
    if (m_worker.joinable())
        m_worker.join();
    // A Done still queued for this object is dropped with it.
}

bool RemoteReader::Start()
{
    if (m_busy)
        return false;
    if (m_worker.joinable())
        m_worker.join(); // ended already: its Done has been delivered
    m_busy = true;
    m_worker = std::thread([this] {
        const bool ok = m_source->Fetch(true, true);
        const QString error = ok ? QString() : QString::fromStdString(m_source->Error());
        QMetaObject::invokeMethod(
            this,
            [this, ok, error] {
                m_busy = false;
                emit Done(ok, error);
            },
            Qt::QueuedConnection);
    });
    return true;
}

} // namespace kv
