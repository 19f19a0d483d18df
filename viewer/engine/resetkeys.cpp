/*
 * Tells whether a key with cleared parts may belong to a known record, by looking up a hash of the
 * parts that are left in a sorted list of hashes. The list is built at the first question after
 * Invalidate and reused until the next Invalidate, so the records passed in are read only then.
 * Two different records with the same hash can only turn a no into a yes.
 */
#include "viewer/engine/resetkeys.h"

#include "viewer/engine/connlist.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

uint64_t Mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xC2B2AE3D27D4EB4Full;
}

uint64_t Mix(uint64_t h, const HostAddress& a)
{
    uint64_t part[2];
    std::memcpy(part, a.bytes.data(), 16);
    return Mix(Mix(Mix(h, a.family), part[0]), part[1]);
}

// What a cleared key still tells, with or without the local address.
uint64_t PartHash(const SocketKey& key, bool withLocal)
{
    // The peer's port is left out even where it is known, so that a full key and its cleared form
    // hash alike. The seeds 1 and 2 keep the two kinds of hash apart in the one list.
    uint64_t h = Mix(Mix(withLocal ? 1 : 2, key.remote.address), key.local.port);
    return withLocal ? Mix(h, key.local.address) : h;
}

} // namespace

bool IsClearedKey(const SocketKey& key)
{
    return key.protocol == IPPROTO_TCP && !key.remote.address.IsZero() &&
           (key.remote.port == 0 || key.local.address.IsZero());
}

void ResetKeyIndex::Invalidate()
{
    m_built = false;
    m_hashes.clear();
}

void ResetKeyIndex::Add(const SocketKey& key)
{
    m_hashes.push_back(PartHash(key, true));
    m_hashes.push_back(PartHash(key, false));
}

bool ResetKeyIndex::MayHold(const CConnList& list, const std::unordered_set<SocketKey>& swept, const SocketKey& cleared)
{
    if (!m_built) {
        // Once for all the notifications until the next reading: only readings
        // add live records.
        for (const CConnItem& item : list.Items())
            if (item.IsTcp() && item.mark != MARK_DELETED && item.HasRemoteAddress())
                Add(item.Key());
        for (const SocketKey& key : swept)
            if (key.protocol == IPPROTO_TCP)
                Add(key);
        std::sort(m_hashes.begin(), m_hashes.end());
        m_built = true;
    }
    return std::binary_search(m_hashes.begin(), m_hashes.end(), PartHash(cleared, !cleared.local.address.IsZero()));
}

} // namespace kv
