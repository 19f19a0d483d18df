#include "viewer/engine/tablesource.h"

namespace kv {

namespace {

// Empties rows and lets their storage go.
void Release(KernelRows rows)
{
    std::visit([](auto* r) { std::remove_pointer_t<decltype(r)>().swap(*r); }, rows);
}

} // namespace

bool RemoteTableSource::Fetch(bool tcp, bool udp, bool v4, bool v6)
{
    std::lock_guard fetching(m_fetching);
    // The tables asked for, in the order they are read.
    std::vector<KernelTable> tables;
    if (tcp && v4)
        tables.push_back(KernelTable::Tcp);
    if (tcp && v6)
        tables.push_back(KernelTable::Tcp6);
    if (udp && v4)
        tables.push_back(KernelTable::Udp);
    if (udp && v6)
        tables.push_back(KernelTable::Udp6);
    KernelTables read;
    std::string error;
    StartReading();
    bool ok = true;
    for (size_t i = 0; ok && i < tables.size(); ++i)
        ok = FetchRows(read.Of(tables[i]), error);
    std::lock_guard lock(m_mutex);
    if (!ok) {
        m_error = error.empty() ? std::string("the reading failed") : error;
        return false;
    }
    m_error.clear();
    const uint64_t reading = ++m_count;
    for (KernelTable table : tables) {
        m_held.Swap(read.Of(table));
        m_readings[int(table)] = reading;
    }
    return true;
}

std::string RemoteTableSource::Error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

uint64_t RemoteTableSource::Reading(KernelTable table) const
{
    std::lock_guard lock(m_mutex);
    // Before the first good reading the tables are empty, which is a reading too.
    return m_readings[int(table)] + 1;
}

size_t RemoteTableSource::HeldRows() const
{
    std::lock_guard lock(m_mutex);
    return m_held.Rows();
}

bool RemoteTableSource::ReadRows(KernelRows rows)
{
    std::lock_guard lock(m_mutex);
    // Handed over: the rows leave the reading, and with them its storage.
    std::visit([](auto* r) { r->clear(); }, rows);
    m_held.Swap(rows);
    Release(m_held.Of(TableOf(rows)));
    return true;
}

} // namespace kv

#include "viewer/engine/sourceagent.h"

namespace kv {

namespace {

// Hands the agent the rows of a source it does not own.
class ForwardingSource : public KernelTableSource {
public:
    explicit ForwardingSource(KernelTableSource& source) : m_source(source) {}
    uint64_t Reading(KernelTable table) const override { return m_source.Reading(table); }
    bool SetDumpTap(const DiagDumpTap* tap) override { return m_source.SetDumpTap(tap); }

protected:
    bool ReadRows(KernelRows rows) override { return m_source.Read(rows); }

private:
    KernelTableSource& m_source;
};

} // namespace

// The agent takes ownership of what it is given, so it gets a small wrapper and the source itself
// stays with the caller.
SourceAgent::SourceAgent(KernelTableSource& source) : m_agent(std::make_unique<ForwardingSource>(source)) {}

} // namespace kv
