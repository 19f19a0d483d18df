// A remote walk of a 10 000-row tcpConnTable from Debian's SNMP agent (snmpd) over a
// veth link between two namespaces made here, against snmpbulkwalk of the same table
// from the same namespace, in the same run. Needs root and snmpd/snmpbulkwalk.
#include "ratioreporter.h"

#include "viewer/remote/snmpsource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace kv;

namespace {

// Both the number of listeners and the descriptor limit in main follow from this. Listener i takes
// port 20000 + i, so 10000 rows end at port 29999; above 45536 rows the 16-bit port would wrap.
constexpr int kRows = 10000;
constexpr const char* kCommunity = "kv-bench-ro";
constexpr const char* kAgent = "198.18.22.1";
// Filled in by main before anything reads them; the benchmarks and the clean-up in main depend on
// them.
std::string g_client, g_agent, g_dir;

int Run(const std::string& command) { return std::system(command.c_str()); }

// Moves only the calling thread, and processes it starts afterwards inherit the namespace. The
// descriptor can be closed at once, since membership does not depend on it.
bool Enter(const std::string& ns)
{
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

SnmpTarget Target()
{
    SnmpTarget t;
    t.host = kAgent;
    t.community = kCommunity;
    t.timeoutMs = 5000;
    t.retries = 1;
    return t;
}

void BM_RemoteWalk(benchmark::State& state)
{
    // Built outside the timed loop, as is the Read below that only counts rows, so the measured
    // time is that of Fetch.
    SnmpTableSource source(Target());
    std::vector<KernelTcpRow> rows;
    for (auto _ : state) {
        if (!source.Fetch(true, false)) {
            state.SkipWithError(source.Error().c_str());
            return;
        }
    }
    source.Read(&rows);
    state.counters["rows"] = double(rows.size());
    state.counters["requests"] = source.Requests();
}

void BM_Snmpbulkwalk(benchmark::State& state)
{
    // The wait of 5 seconds matches timeoutMs in Target. Output goes to a file, which keeps
    // terminal speed out of the timing and leaves the lines to be counted afterwards.
    const std::string command = std::string("snmpbulkwalk -v2c -c ") + kCommunity + " -On -t 5 " + kAgent +
                                " .1.3.6.1.2.1.6.13 > " + g_dir + "/walk.txt";
    for (auto _ : state) {
        if (Run(command) != 0) {
            state.SkipWithError("snmpbulkwalk failed");
            return;
        }
    }
    std::ifstream in(g_dir + "/walk.txt");
    size_t cells = 0;
    for (std::string line; std::getline(in, line);)
        ++cells;
    // The walk prints one line per cell and tcpConnTable has five columns, so 50000 lines make
    // 10000 rows.
    state.counters["rows"] = double(cells / 5);
}

} // namespace

// One walk each: the agent spends seconds on a table this size.
BENCHMARK(BM_RemoteWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Snmpbulkwalk)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0 || ::access("/usr/sbin/snmpd", X_OK) != 0 || Run("command -v snmpbulkwalk >/dev/null") != 0) {
        std::fprintf(stderr, "bench_remote_walk needs root, snmpd and snmpbulkwalk (packages snmpd, snmp)\n");
        return 1;
    }
    // At most five digits, which keeps the longest interface name at 10 characters, within the 15
    // that Linux allows.
    const std::string id = std::to_string(getpid() % 100000);
    g_agent = "kvbsa" + id;
    g_client = "kvbsc" + id;
    char dir[] = "/tmp/kvbsnmpXXXXXX";
    if (!::mkdtemp(dir))
        return 1;
    g_dir = dir;
    // Declared before the set-up so that each later return, failed or not, undoes what exists by
    // then. The directory goes last because the pid file that kill reads is in it.
    struct Cleanup {
        ~Cleanup()
        {
            Run("kill $(cat " + g_dir + "/snmpd.pid 2>/dev/null) 2>/dev/null");
            Run("ip netns del " + g_agent + " 2>/dev/null; ip netns del " + g_client + " 2>/dev/null");
            Run("rm -rf " + g_dir);
        }
    } cleanup;
    const std::string a = "kvbva" + id, c = "kvbvc" + id;
    // One command per line: each runs where it says, inside a namespace made here.
    const std::vector<std::string> setup = {
        "ip netns add " + g_agent,
        "ip netns add " + g_client,
        "ip -n " + g_agent + " link set lo up",
        "ip -n " + g_client + " link set lo up",
        "ip link add " + a + " type veth peer name " + c,
        "ip link set " + a + " netns " + g_agent,
        "ip link set " + c + " netns " + g_client,
        "ip -n " + g_agent + " addr add " + kAgent + "/24 dev " + a,
        "ip -n " + g_client + " addr add 198.18.22.2/24 dev " + c,
        "ip -n " + g_agent + " link set " + a + " up",
        "ip -n " + g_client + " link set " + c + " up",
    };
    for (const std::string& step : setup) {
        if (Run(step) != 0) {
            std::fprintf(stderr, "set-up failed: %s\n", step.c_str());
            return 1;
        }
    }
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before snmpd reads it.
    std::ofstream(g_dir + "/snmpd.conf") << "agentAddress udp:" << kAgent << ":161\n"
                                         << "view conntables included .1.3.6.1.2.1.6.13\n"
                                         << "rocommunity " << kCommunity << " 198.18.22.2/32 -V conntables\n";
    Run("mkdir -p " + g_dir + "/persist");
    // snmpd puts itself in the background, so this call returns while the agent runs on; the
    // clean-up finds it through the pid file.
    if (Run("SNMP_PERSISTENT_DIR=" + g_dir + "/persist ip netns exec " + g_agent + " /usr/sbin/snmpd -C -c " + g_dir +
            "/snmpd.conf -Lf " + g_dir + "/snmpd.log -p " + g_dir + "/snmpd.pid -I -smux") != 0) {
        std::fprintf(stderr, "snmpd did not start\n");
        return 1;
    }
    // The table: kRows listening sockets on the agent's loopback.
    rlimit limit{kRows + 256, kRows + 256};
    // The 256 spare descriptors cover what the process opens besides the listeners. Under a common
    // soft limit of 1024 the loop below would run out.
    setrlimit(RLIMIT_NOFILE, &limit);
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!Enter(g_agent))
        return 1;
    std::vector<int> sockets;
    // A socket stays in the namespace it was created in, so these remain rows of the agent's table
    // after the thread leaves. A listener needs no peer to be a row.
    for (int i = 0; i < kRows; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(20000 + i));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
            std::perror("listener");
            return 1;
        }
        sockets.push_back(fd);
    }
    ::setns(home, CLONE_NEWNET);
    // Measured from the client's side of the link; children (snmpbulkwalk) start there too.
    if (!Enter(g_client))
        return 1;
    // Bounded wait until the agent answers.
    SnmpTableSource probe(Target());
    // Gives up after 50 failed tries and goes on regardless; BM_RemoteWalk then reports the error
    // itself.
    for (int i = 0; i < 50 && !probe.Fetch(true, false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The "/iterations:1" suffix comes from Iterations(1) at the registration, so the two must
    // change together.
    kvbench::RatioReporter reporter({{"BM_RemoteWalk/iterations:1", "BM_Snmpbulkwalk/iterations:1", "", 1.2}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Closed only after both walks, because closing a listener removes its row.
    for (int fd : sockets)
        ::close(fd);
    return 0;
}
