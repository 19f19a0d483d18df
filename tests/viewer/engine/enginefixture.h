#pragma once
// A connection engine over the memory agent with a settable clock, a recording
// view and a log file in a temporary directory.
#include "viewer/engine/connengine.h"
#include "tests/support/viewer/memoryagent.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

inline uint32_t Ip(const char* dotted) { return Addr(dotted); }

// A mark as one character: ' ' none, '+' new, '*' state, '-' deleted.
inline char MarkChar(int mark) { return " +*-"[mark & 3]; }

class RecordingView : public kv::ConnListOwner {
public:
    std::vector<std::string> events;
    void ItemAdded(kv::CConnItem& i) override { events.push_back("add " + i.GetLogText()); }
    void ItemRemoved(kv::CConnItem& i) override { events.push_back("remove " + i.GetLogText()); }
    void ItemChanged(kv::CConnItem& i) override
    {
        events.push_back(std::string("change ") + MarkChar(i.mark) + " " + i.GetLogText());
    }
    void ItemNamed(kv::CConnItem& i) override { events.push_back("named " + i.GetLogText()); }
    std::vector<std::string> Take()
    {
        std::vector<std::string> e;
        e.swap(events);
        return e;
    }
};

// Reads the lines a log file gained since the last call, each checked for its
// "%c" time stamp at the clock's time and given back without it.
class LogReader {
public:
    LogReader(std::string path, const kv::ConnClock& clock) : m_path(std::move(path)), m_clock(clock) {}
    std::vector<std::string> NewMessages()
    {
        std::ifstream in(m_path);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        std::vector<std::string> fresh;
        const std::string stamp = Stamp();
        for (size_t i = m_seen; i < all.size(); ++i) {
            EXPECT_EQ(all[i].substr(0, stamp.size() + 1), stamp + " ") << all[i];
            fresh.push_back(all[i].size() > stamp.size() ? all[i].substr(stamp.size() + 1) : std::string());
        }
        m_seen = all.size();
        return fresh;
    }
    std::string Stamp() const
    {
        const std::time_t now = m_clock.Now();
        std::tm local{};
        localtime_r(&now, &local);
        char text[128];
        return std::string(text, std::strftime(text, sizeof text, "%c", &local));
    }

private:
    std::string m_path;
    const kv::ConnClock& m_clock;
    size_t m_seen = 0;
};

inline std::string TempPath(const std::string& name) { return ::testing::TempDir() + "/" + UniqueName(name); }

struct EngineFixture {
    kv::ManualConnClock clock{1700000000};
    kv::MemoryAgent agent;
    RecordingView view;
    kv::ConnEngine engine{clock, &view};
    std::string logPath = TempPath("conn_log");
    LogReader log{logPath, clock};

    EngineFixture()
    {
        EXPECT_TRUE(engine.Init(agent));
        engine.options.SecNew = engine.options.SecSta = engine.options.SecDel = 10;
        engine.options.LogFile = logPath;
    }
    ~EngineFixture()
    {
        engine.CloseLog();
        std::remove(logPath.c_str());
    }
    // The records as "<mark> <log text>", head to tail.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> out;
        for (const kv::CConnItem& i : engine.List().Items())
            out.push_back(std::string(1, MarkChar(i.mark)) + " " + i.GetLogText());
        return out;
    }
};

} // namespace kvtest
