// What each mode of the two programs loads, as the dynamic loader reports it (the
// modules a program loads at run time included): the modes without a window load Qt
// Core and no window, X11 or OpenGL library, net-snmp with the TLS libraries it
// brings comes only with a reading of another host, SQLite only with a history
// written or listed, and Qt's HTTP server with Qt Network only with the exporter.
#include "tests/support/snmpagentlink.h"
#include "tests/support/testmain.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace kvtest {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kWindowLibraries = {
    "libQt6Gui", "libQt6Widgets", "libQt6OpenGL",      "libQt6XcbQpa",      "libX11", "libxcb", "libGL",
    "libEGL",    "libOpenGL",     "libhoplark-window", "libportlume-window"};
const std::vector<std::string> kRemoteLibraries = {"libnetsnmp", "libssl", "libcrypto", "libportlume-snmp"};
const std::vector<std::string> kHistoryLibraries = {"libsqlite3", "libportlume-history"};
const std::vector<std::string> kMetricsLibraries = {"libkelvory-metrics", "libQt6HttpServer", "libQt6Network",
                                                    "libQt6WebSockets"};

struct Loaded {
    CommandResult run;
    std::set<std::string> libraries; // file names of the objects the program's own process loaded
};

// Runs PREFIX PROGRAM ARGS (the prefix: a namespace's "ip netns exec NAME " and
// settings) with the loader's report of every object it loads.
Loaded RunAndList(const std::string& prefix, const std::string& program, const std::string& args)
{
    const fs::path dir = fs::temp_directory_path() / UniqueName("kvlibs");
    fs::create_directories(dir);
    Loaded loaded;
    loaded.run = kvtest::Run(prefix + "env LD_DEBUG=files LD_DEBUG_OUTPUT=" + (dir / "ld").string() + " " + program +
                             args + " 2>&1");
    // One report per process; the program's is the one naming it as what needs its
    // libraries (a child it starts writes its own).
    const std::regex loadedLine(R"(file=(\S+) \[\d+\];  generating link map)");
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        const std::string report = s.str();
        if (report.find("needed by " + program + " [0]") == std::string::npos)
            continue;
        for (std::sregex_iterator m(report.begin(), report.end(), loadedLine), end; m != end; ++m)
            loaded.libraries.insert(fs::path((*m)[1].str()).filename().string());
    }
    fs::remove_all(dir);
    return loaded;
}

// The libraries whose file names begin with one of prefixes.
std::set<std::string> Matching(const std::set<std::string>& libraries, const std::vector<std::string>& prefixes)
{
    std::set<std::string> found;
    for (const std::string& l : libraries)
        for (const std::string& p : prefixes)
            if (l.rfind(p, 0) == 0)
                found.insert(l);
    return found;
}

struct Mode {
    const char* name;
    std::string program;
    std::string args;
    int status;
    std::vector<std::string> loads;    // file name prefixes that must be among them
    std::vector<std::string> withouts; // ... and that must not
};

void Check(const Mode& mode, const Loaded& loaded)
{
    EXPECT_EQ(loaded.run.status, mode.status) << loaded.run.output;
    ASSERT_FALSE(loaded.libraries.empty()) << "no report of the loader for " << mode.program;
    for (const std::string& l : mode.loads)
        EXPECT_EQ(Matching(loaded.libraries, {l}).size(), 1u)
            << l << " not among " << testing::PrintToString(loaded.libraries);
    EXPECT_EQ(Matching(loaded.libraries, mode.withouts), std::set<std::string>{}) << "loaded, and not to be";
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A web authentication file of the user's own (the password "pw").
std::string WebAuthFile()
{
    static const std::string path = [] {
        const std::string p = (fs::temp_directory_path() / UniqueName("kvlibauth")).string();
        std::ofstream(p) << "scraper:$y$j9T$kvtestsaltkvtestsalt$GoORlHBpwk1puZXkJ0qpyZGcdIiX11SP/Plh6EI94F.\n";
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }();
    return path;
}

TEST(LoadedLibraries, ModesWithoutAWindowLoadQtCoreAndNoWindowNorSnmpLibrary)
{
    const std::string hoplark = BuiltProgram("hoplark");
    const std::string portlume = BuiltProgram("portlume");
    const std::vector<std::string> neither = Joined(Joined(kWindowLibraries, kRemoteLibraries), kHistoryLibraries);
    // Only the exporter loads the HTTP server's module, with Qt Network and the TLS
    // libraries Qt's HTTP server sets up.
    const std::vector<std::string> none = Joined(neither, kMetricsLibraries);
    const std::vector<std::string> exporterLoads = {"libQt6Core", "libkvmib", "libkelvory-metrics", "libQt6HttpServer",
                                                    "libQt6Network"};
    const fs::path config = fs::temp_directory_path() / UniqueName("kvlibcfg");
    fs::create_directories(config);
    const std::string history = (config / "history.db").string(); // the watch makes it, the listing reads it
    const Mode modes[] = {
        {"hoplark --version", hoplark, " --version", 0, {"libQt6Core"}, none},
        {"hoplark --help", hoplark, " --help", 0, {"libQt6Core"}, none},
        {"hoplark --report --help", hoplark, " --report --help", 0, {"libQt6Core"}, none},
        {"hoplark, a line the window cannot take", hoplark, " --no-such-option", 2, {"libQt6Core"}, none},
        {"portlume --version", portlume, " --version", 0, {"libQt6Core"}, none},
        {"portlume --once", portlume, " --once --numeric", 0, {"libQt6Core", "libkvmib"}, none},
        {"portlume --watch", portlume, " --watch --numeric --quiet --cycles 1", 0, {"libQt6Core", "libkvmib"}, none},
        {"portlume --once --openmetrics", portlume, " --once --openmetrics", 0, {"libQt6Core", "libkvmib"}, none},
        // libcrypt comes only to check a password.
        {"portlume --watch --exporter", portlume, " --watch --numeric --quiet --cycles 1 --exporter 0", 0,
         exporterLoads,
         Joined(Joined(kWindowLibraries, kHistoryLibraries),
                {"libnetsnmp", "libportlume-snmp", "libcrypt.", "libprometheus", "libcivetweb"})},
        {"portlume --watch --exporter --web-auth", portlume,
         " --watch --numeric --quiet --cycles 1 --exporter 0 --web-auth " + WebAuthFile(), 0,
         Joined(exporterLoads, {"libcrypt."}),
         Joined(Joined(kWindowLibraries, kHistoryLibraries), {"libnetsnmp", "libportlume-snmp"})},
        // The history's module, and SQLite with it, only where a history is written
        // or listed.
        {"portlume --watch --history", portlume, " --watch --numeric --quiet --cycles 1 --history " + history, 0,
         Joined({"libQt6Core", "libkvmib"}, kHistoryLibraries),
         Joined(Joined(kWindowLibraries, kRemoteLibraries), kMetricsLibraries)},
        {"portlume --history (the listing)", portlume, " --history " + history, 0,
         Joined({"libQt6Core"}, kHistoryLibraries),
         Joined(Joined(kWindowLibraries, kRemoteLibraries), kMetricsLibraries)},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        Check(m, RunAndList("env XDG_CONFIG_HOME=" + config.string() + " ", m.program, m.args));
    }

    fs::remove_all(config);
}

// The window, until the stop signal (timeout's status): SQLite comes with it only
// while it keeps a history (switched on in View > History..., kept in the settings).
TEST(LoadedLibraries, TheWindowLoadsSqliteOnlyWhileItKeepsAHistory)
{
    const std::string portlume = BuiltProgram("portlume");
    const fs::path config = fs::temp_directory_path() / UniqueName("kvlibwin");
    const std::string history = (config / "history.db").string();
    const std::vector<std::string> windowLoads = {"libQt6Core", "libQt6Widgets", "libportlume-window"};
    const Mode windows[] = {
        {"portlume's window", portlume, "", 124, windowLoads,
         Joined(Joined(kRemoteLibraries, kMetricsLibraries), kHistoryLibraries)},
        {"portlume's window keeping a history", portlume, "", 124, Joined(windowLoads, kHistoryLibraries),
         Joined(kRemoteLibraries, kMetricsLibraries)},
    };
    const std::string window =
        "env XDG_CONFIG_HOME=" + config.string() + " QT_QPA_PLATFORM=offscreen timeout -s TERM 3 ";
    for (const Mode& m : windows) {
        SCOPED_TRACE(m.name);
        if (&m == &windows[1]) {
            fs::create_directories(config / "Kelvory");
            std::ofstream(config / "Kelvory/Portlume.conf") << "[History]\nRecord=1\nFile=" << history << "\n";
        }
        Check(m, RunAndList(window, m.program, m.args));
    }
    EXPECT_TRUE(fs::exists(history));
    fs::remove_all(config);
}

// The report's trace in a namespace of its own, and another host's tables read from
// Debian's agent over the test's link: net-snmp comes with the host, the window never.
TEST(LoadedLibraries, TheReportLoadsNoWindowAndAHostReadingLoadsNetSnmp)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_SNMPD();
    NetNamespace ns("kvlib");
    SnmpAgentLink link;
    ASSERT_TRUE(link.Ok());
    const std::string community = link.WriteSecret("community", std::string(SnmpAgentLink::kCommunity) + "\n");
    const std::string config = link.Dir() + "/config";
    ASSERT_TRUE(link.WaitForFirstWalk());
    const Mode report{"hoplark --report",
                      BuiltProgram("hoplark"),
                      " --report -p -n --probes 1 --timeout 2000 127.0.0.1",
                      0,
                      {"libQt6Core"},
                      Joined(Joined(kWindowLibraries, kRemoteLibraries), kMetricsLibraries)};
    const Mode host{"portlume --once --host",
                    BuiltProgram("portlume"),
                    " --once --numeric --host " + SnmpAgentLink::AgentAddress() + " --community-file " + community,
                    0,
                    {"libQt6Core", "libportlume-snmp", "libnetsnmp"},
                    Joined(Joined(kWindowLibraries, kMetricsLibraries), kHistoryLibraries)};
    {
        SCOPED_TRACE(report.name);
        const Loaded loaded = RunAndList(ns.Exec(), report.program, report.args);
        Check(report, loaded);
        EXPECT_NE(loaded.run.output.find("127.0.0.1"), std::string::npos) << loaded.run.output;
    }
    {
        SCOPED_TRACE(host.name);
        const Loaded loaded =
            RunAndList(link.Client().Exec() + "env XDG_CONFIG_HOME=" + config + " ", host.program, host.args);
        Check(host, loaded);
        // Still the agent's whole table, as ss lists it there.
        std::set<std::string> rows;
        std::istringstream lines(loaded.run.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                rows.insert(line);
        EXPECT_EQ(rows, SsRows(link.Agent())) << loaded.run.output;
    }
}

} // namespace
} // namespace kvtest
