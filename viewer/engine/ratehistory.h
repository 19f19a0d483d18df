#pragma once
// The rates of one connection over its last readings, for the rate chart of the
// window's details pane: from the moment the connection is followed (selected)
// on, one sample each way per reading, a gap where the reading gave no rate.
#include "viewer/engine/connlist.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class RateHistory {
public:
    static constexpr size_t kReadings = 120; // the samples kept each way

    // Starts over with this connection (a TCP row; anything else or null: none),
    // with its rates of the last reading as the first sample.
    void Follow(const CConnItem* item);
    bool Following() const { return m_following; }
    bool Follows(const CConnItem* item) const { return m_following && item && item->Key() == m_key; }
    // "TCP 10.0.0.5:1042 10.0.0.1:80" (numeric), empty when none is followed.
    const std::string& Title() const { return m_title; }
    // After a reading: the followed connection's rates, a gap (-1) when it has
    // none; a connection gone keeps its samples and gets no more.
    void Take(const CConnList& list);
    // Bytes per second, oldest first; -1: a gap.
    const std::vector<int64_t>& Send() const { return m_send; }
    const std::vector<int64_t>& Receive() const { return m_receive; }
    bool Ended() const { return m_ended; }

private:
    void Add(const CConnItem* item);

    bool m_following = false;
    bool m_ended = false;
    SocketKey m_key;
    std::string m_title;
    std::vector<int64_t> m_send, m_receive;
};

} // namespace kv
