#pragma once
// What a program knows of the connection history without SQLite: a past
// connection as a listing shows it, the times a listing takes, and the recorder a
// watch hands its changes to. The recorder and the reading of a file come from the
// history module (historymodule.h), the one piece that links SQLite.
#include "viewer/engine/connengine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

// Milliseconds since the epoch; tests set it by hand.
using HistoryClock = std::function<int64_t()>;
int64_t HistorySystemTime();

// The settings of the history (section "History").
inline constexpr int kHistoryKeepDaysDefault = 7;

// One past connection as the history holds it.
struct HistoryConnection {
    int64_t id = 0;
    bool tcp = true;
    bool v6 = false;
    Ipv6Bytes local{}, remote{}; // an IPv4 address in the first four bytes (network order)
    uint16_t localPort = 0, remotePort = 0;
    int64_t firstSeen = 0, lastSeen = 0; // milliseconds since the epoch
    bool ended = false;                  // a "-" line closed it (else it was open at the last reading)
    std::vector<uint32_t> states;        // tcpConnState values in the order seen (TCP only)
    std::string program;                 // empty: not known
    int32_t pid = 0;
    int64_t uid = -1; // -1: not known
};

// The record the filter of the window tests a past connection as: its ends, its
// last state and its owner.
void HistoryItem(const HistoryConnection& c, CConnItem& item);

// What a listing asks for: the connections seen at some time between since and
// until (milliseconds since the epoch).
struct HistoryRange {
    int64_t since = INT64_MIN;
    int64_t until = INT64_MAX;
};

// "2026-12-30 22:05" (local, ISO 8601 forms with a date; "Z" or an offset for
// another zone), "@SECONDS" since the epoch, or "N" with s, m, h or d: that long
// before now. False for anything else.
bool ParseHistoryTime(const std::string& text, int64_t now, int64_t& when);

// Writes a watch's changes into a history file; attach it to the engine as (one of)
// its observers. HistoryWriter (historystore.h) is the one kind.
class HistoryRecorder : public ChangeObserver {
public:
    // Where the live record of a key is found at the end of a reading (the
    // engine's list), for the owner read after the walk; without it a row's owner
    // is the one its record had at its change line.
    virtual void SetRecordLookup(std::function<const CConnItem*(const SocketKey&)> lookup) = 0;
    // Opens (or makes) the file and starts this watch's session in it.
    virtual bool Open(const std::string& path, std::string& why) = 0;
    // After each reading: the rows it brought with the owners found since, the
    // reading's time, pruning, then the transaction is committed. After a refresh
    // reading (which takes the rows gone off the list without a "-" line) the open
    // rows whose record the lookup no longer finds have ended. False, with Error(),
    // when the file could not be written: the recorder is closed.
    virtual bool Commit(bool refresh = false) = 0;
    virtual bool IsOpen() const = 0;
    virtual const std::string& Error() const = 0;
    // Logged changes so far (for the benchmark's bytes per change).
    virtual int64_t Changes() const = 0;
};

} // namespace kv
