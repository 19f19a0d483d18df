/*
 * Keeps two parallel lists of rate samples for one followed connection, which is found again by
 * its key at each reading. Follow resets everything and takes the first sample; Take then adds one
 * per reading until the connection is gone, and the samples stay as they are until the next
 * Follow.
 */
#include "viewer/engine/ratehistory.h"

#include "viewer/engine/conncolumns.h"

namespace kv {

void RateHistory::Follow(const CConnItem* item)
{
    m_send.clear();
    m_receive.clear();
    m_title.clear();
    m_ended = false;
    m_following = item && item->IsTcp() && item->mark != MARK_DELETED;
    if (!m_following)
        return;
    m_key = item->Key();
    m_title = RowText(false, *item);
    const size_t state = m_title.rfind(' '); // the state changes; the ends do not
    if (state != std::string::npos)
        m_title.resize(state);
    Add(item);
}

void RateHistory::Add(const CConnItem* item)
{
    const TcpFigures& f = item->extra.Get().Figures();
    m_send.push_back(f.rateKnown ? int64_t(f.sendRate) : -1);
    m_receive.push_back(f.rateKnown ? int64_t(f.receiveRate) : -1);
    // Both lists grow together, so testing one is enough: a 121st sample drops the oldest of each.
    if (m_send.size() > kReadings) {
        m_send.erase(m_send.begin());
        m_receive.erase(m_receive.begin());
    }
}

void RateHistory::Take(const CConnList& list)
{
    if (!m_following || m_ended)
        return;
    const CConnItem* item = list.FindLiveRecord(m_key);
    if (!item || item->mark == MARK_DELETED) {
        m_ended = true;
        return;
    }
    Add(item);
}

} // namespace kv
