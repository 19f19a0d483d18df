#pragma once
// Where the connection engine reads the current time (whole seconds, as from
// time()): marks and log time stamps. Tests and benchmarks set it by hand.
#include <ctime>

namespace kv {

class ConnClock {
public:
    virtual ~ConnClock() = default;
    virtual std::time_t Now() const = 0;
};

class SystemConnClock : public ConnClock {
public:
    std::time_t Now() const override { return std::time(nullptr); }
};

class ManualConnClock : public ConnClock {
public:
    explicit ManualConnClock(std::time_t now = 1000000000) : m_now(now) {}
    std::time_t Now() const override { return m_now; }
    void Set(std::time_t now) { m_now = now; }
    void Advance(std::time_t seconds) { m_now += seconds; }

private:
    std::time_t m_now;
};

} // namespace kv
