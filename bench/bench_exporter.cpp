// The metrics endpoint's cost beside the cheapest reader of the same table: in a
// namespace of 40 000 established loopback connections, portlume --watch
// --exporter answers a scrape of /metrics, and `ss -tan` lists the table, turn
// about; the figure is the median scrape over the median ss (at most 0.2: the
// counts are kept as the readings go, so a scrape costs its series, not the
// table). The readings are an interval apart that no measurement reaches, so the
// scrapes time the endpoint alone. Needs root.
//   build-bench/bin/bench_exporter [--connections N] [--rounds R]
#include "netnsload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kPort = 9470;

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

pid_t Start(const std::vector<std::string>& argv, bool quiet)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// One GET of /metrics on a new connection; the answer's size, or -1 when the
// endpoint does not answer (yet).
long Scrape()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(0x7F000001);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const char request[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    long size = 0;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            size += n;
    }
    close(fd);
    return size > 0 ? size : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int connections = 40000, rounds = 31;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--connections") == 0)
            connections = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_exporter needs root (a network namespace of its own)\n");
        return 2;
    }
    std::string bin = argv[0];
    bin = bin.substr(0, bin.rfind('/') + 1);
    try {
        kvbench::Namespace ns("kvbexp");
        ns.Enter(); // the load, the program and ss all live there
        kvbench::Load load(connections, 200);
        const pid_t watch = Start({bin + "portlume", "--watch", "--interval", "3600", "--numeric", "--quiet",
                                   "--exporter", "127.0.0.1:" + std::to_string(kPort)},
                                  true);
        // The endpoint answers once the first fill is done.
        const double deadline = Now() + 120;
        long size = -1;
        while ((size = Scrape()) < 0 && Now() < deadline)
            usleep(20000);
        if (size < 0)
            throw std::runtime_error("the exporter did not answer within 120 s");
        std::vector<double> scrapes, listings;
        for (int r = 0; r < rounds; ++r) {
            double t = Now();
            if (Scrape() < 0)
                throw std::runtime_error("a scrape failed");
            scrapes.push_back(Now() - t);
            t = Now();
            const pid_t ss = Start({"ss", "-tan"}, true);
            int status = 0;
            waitpid(ss, &status, 0);
            listings.push_back(Now() - t);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                throw std::runtime_error("ss -tan failed");
        }
        kill(watch, SIGTERM);
        waitpid(watch, nullptr, 0);
        const double scrape = Median(scrapes), listing = Median(listings);
        std::printf("connections %d, rounds %d, /metrics %ld bytes\n", connections, rounds, size);
        std::printf("one scrape (median)   %8.3f ms\n", scrape * 1e3);
        std::printf("one ss -tan (median)  %8.3f ms\n", listing * 1e3);
        std::printf("scrape / ss -tan      %8.4f  (at most 0.2: %s)\n", scrape / listing,
                    scrape / listing <= 0.2 ? "met" : "NOT met");
        return scrape / listing <= 0.2 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_exporter: %s\n", e.what());
        return 1;
    }
}
