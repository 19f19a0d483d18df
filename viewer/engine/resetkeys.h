#pragma once
// The kernel tells the end of a connection reset by its own side with the peer's
// port cleared, and the local address too unless it was bound: the key it gives is
// no key a reading ever saw. Such a notification is matched against the records
// the readings hold on what it still carries (the family, the local port, the
// peer's address, and the local address when told); a record that may be the same
// connection is left to the readings, whose sweep ends it.
#include "common/hostaddress.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kv {

class CConnList;

// A TCP key with a peer address whose peer port or local address the kernel cleared.
bool IsClearedKey(const SocketKey& key);

class ResetKeyIndex {
public:
    // The records changed (a reading): the index is made again when next asked.
    void Invalidate();
    // True when a live TCP record of list, or a record of swept (deleted by the
    // last sweep), may be the connection whose cleared key this is. A match on
    // what is left is taken as one: a connection then gets no lines of its own
    // rather than a second pair.
    bool MayHold(const CConnList& list, const std::unordered_set<SocketKey>& swept, const SocketKey& cleared);

private:
    void Add(const SocketKey& key);
    // Two hashes a record: with and without its local address.
    std::vector<uint64_t> m_hashes; // sorted
    bool m_built = false;
};

} // namespace kv
