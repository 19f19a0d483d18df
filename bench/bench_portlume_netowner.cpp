// Portlume's --once with the AS and country databases beside the same run without
// them, over a recorded /proc/net/tcp of 40 000 connections to as many peers
// (PORTLUME_PROC_NET_TCP: no root, no socket, nothing sent) and databases written
// here (one AS per /16 of 10.0.0.0/8, one country per /12), so every row is looked
// up in both:
//   - `--once --numeric --asn-db A --country-db C` / `--once --numeric`: CPU time
//     (user and system: steadier than the wall clock on a shared host), wall time
//     and peak RSS (goal <= 1.2);
//   - the same with --json (for information: its rows gain three members).
// The runs alternate between the two forms; each figure is the median. The
// databases are written with Debian's libmaxmind-db-writer-perl.
//   build/bin/bench_portlume_netowner [--quick] [--rows N]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string g_bin;     // directory of the built programs
std::string g_scratch; // the recorded table, the databases and the program's home

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Usage {
    double wall = 0;
    double cpu = 0; // user and system seconds
    long maxRssKb = 0;
};

// Runs the program with the recording and a home of its own, its output thrown
// away; a run that fails ends the benchmark.
Usage Run(const std::vector<std::string>& arguments)
{
    const std::string home = g_scratch + "/home";
    const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                          "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
                                          "PORTLUME_PROC_NET_TCP=" + g_scratch + "/tcp"};
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        const rlimit cpu{120, 120}; // a run that never ends is ended
        setrlimit(RLIMIT_CPU, &cpu);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<std::string> argv = {g_bin + "/portlume"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage r{};
    if (pid < 0 || wait4(pid, &status, 0, &r) != pid)
        throw std::runtime_error("cannot run portlume");
    Usage u;
    u.wall = Now() - start;
    u.cpu = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    u.maxRssKb = r.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("portlume failed (status " + std::to_string(status) + ")");
    return u;
}

// rows established connections from 127.0.0.1 to as many distinct peers, as the
// kernel prints /proc/net/tcp. The peers are scattered over 10.0.0.0/8, each row's
// in another /16 than the row before (another AS), so no lookup is served by the
// one before it: the databases' worst case.
void WriteTable(int rows)
{
    std::ofstream out(g_scratch + "/tcp");
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    char line[160];
    for (int i = 0; i < rows; ++i) {
        const unsigned j = unsigned((int64_t(i) * 7919) % rows); // a prime: every j once
        const unsigned peer = 10u | (j & 0xff) << 8 | ((j >> 8) & 0xff) << 16 |
                              ((j >> 16) & 0xff) << 24; // 10.a.b.c as the host integer of a little-endian kernel
        std::snprintf(line, sizeof line,
                      "%6d: 0100007F:%04X %08X:%04X 01 00000000:00000000 00:00000000 00000000  1000        0 %d 1\n", i,
                      1024 + i % 60000, peer, 80 + i / 60000, 100000 + i);
        out << line;
    }
    if (!out)
        throw std::runtime_error("cannot write the recorded table");
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Ratio {
    std::string name;
    double value, target;
};
std::vector<Ratio> g_ratios;

// Writes the two databases through the Perl writer.
void WriteDatabases()
{
    const std::string script = g_scratch + "/write.pl";
    std::ofstream out(script);
    out << R"PERL(
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
my %types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
             country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string');
my ($dir) = @ARGV;
for my $kind ('as', 'country') {
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version => 6, record_size => 24, languages => ['en'], description => { en => 'benchmark' },
        database_type => $kind eq 'as' ? 'GeoLite2-ASN' : 'GeoLite2-Country',
        map_key_type_callback => sub { $types{ $_[0] } }, alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0);
    if ($kind eq 'as') {
        $tree->insert_network("10.$_.0.0/16", { autonomous_system_number => 64512 + $_,
                                                autonomous_system_organization => "Benchmark Net $_" }) for 0 .. 255;
    } else {
        for my $i (0 .. 15) {
            my $code = chr(65 + $i) . 'Z';
            $tree->insert_network('10.' . ($i * 16) . '.0.0/12',
                                  { country => { iso_code => $code, names => { en => "Land $code" } } });
        }
    }
    open my $fh, '>:raw', "$dir/$kind.mmdb" or die $!;
    $tree->write_tree($fh);
    close $fh or die $!;
}
)PERL";
    out.close();
    if (std::system(("perl '" + script + "' '" + g_scratch + "'").c_str()) != 0)
        throw std::runtime_error("cannot write the databases (is libmaxmind-db-writer-perl installed?)");
}

// The form with the databases against the one without, runs alternating.
// target: the goal for the time ratio; 0 for a figure given for information.
void Compare(const char* what, const std::vector<std::string>& plain, int runs, double target)
{
    std::vector<std::string> owners = plain;
    for (const std::string& a :
         {std::string("--asn-db"), g_scratch + "/as.mmdb", std::string("--country-db"), g_scratch + "/country.mmdb"})
        owners.push_back(a);
    std::vector<double> plainWall, ownersWall, plainCpu, ownersCpu, plainRss, ownersRss;
    for (int i = 0; i < runs; ++i) {
        const Usage p = Run(plain), o = Run(owners);
        plainWall.push_back(p.wall);
        plainCpu.push_back(p.cpu);
        ownersCpu.push_back(o.cpu);
        plainRss.push_back(double(p.maxRssKb));
        ownersWall.push_back(o.wall);
        ownersRss.push_back(double(o.maxRssKb));
    }
    const double pw = Median(plainWall), ow = Median(ownersWall), pc = Median(plainCpu), oc = Median(ownersCpu),
                 pr = Median(plainRss) / 1024, orr = Median(ownersRss) / 1024;
    std::printf("%s (median of %d)\n", what, runs);
    std::printf("  %-28s %8.3f s CPU %8.3f s wall %8.1f MB peak RSS\n", "with both databases", oc, ow, orr);
    std::printf("  %-28s %8.3f s CPU %8.3f s wall %8.1f MB peak RSS\n", "without", pc, pw, pr);
    g_ratios.push_back({std::string(what) + ": CPU time", pc > 0 ? oc / pc : 0, target});
    g_ratios.push_back({std::string(what) + ": wall time", pw > 0 ? ow / pw : 0, 0});
    g_ratios.push_back({std::string(what) + ": peak RSS", pr > 0 ? orr / pr : 0, 1.2});
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    int rows = 40000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            rows = std::max(1, std::atoi(argv[++i]));
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    char scratch[] = "/tmp/kvbenchasnXXXXXX";
    if (!mkdtemp(scratch))
        return 1;
    g_scratch = scratch;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int status = 0;
    try {
        std::filesystem::create_directories(g_scratch + "/home/config");
        WriteTable(rows);
        WriteDatabases();
        std::printf("a recorded /proc/net/tcp of %d connections\n", rows);
        const int runs = quick ? 3 : 9;
        Compare("--once --numeric", {"--once", "--numeric"}, runs, 1.2);
        // The JSON rows gain three members each (asName, asn, country): more text,
        // given for information.
        Compare("--once --numeric --json", {"--once", "--numeric", "--json"}, runs, 0);
        std::printf("\nratios (same run):\n");
        for (const Ratio& r : g_ratios) {
            const std::string name = r.name + " with / without the databases";
            if (r.target > 0)
                std::printf("  %-56s = %.3f  (target <= %.2f: %s)\n", name.c_str(), r.value, r.target,
                            r.value <= r.target ? "met" : "NOT met");
            else
                std::printf("  %-56s = %.3f\n", name.c_str(), r.value);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_portlume_netowner: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(g_scratch);
    return status;
}
