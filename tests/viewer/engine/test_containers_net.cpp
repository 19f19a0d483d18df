// Processes placed in control groups named as Docker, Podman and systemd name
// theirs (made by the test under the unified hierarchy), each holding a listener
// inside a namespace of the test's own: `portlume --once --processes` shows each
// owner with its container or unit ("kvc (4242) [kvweb.service]"), a container
// whose engine's files are not here by its short id, and JSON gives `container`.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace kvtest;
using namespace kvtest::loop;
namespace fs = std::filesystem;

namespace {

// Where the unified (v2) hierarchy is mounted; empty when it is not.
std::string UnifiedHierarchy()
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, mount;
        fields >> id >> parent >> device >> root >> mount;
        return mount;
    }
    return {};
}

// A child named "kvc" in the control group path (made for it), holding a listener
// on port, until the object goes; the groups it made go with it.
class GroupedListener {
public:
    GroupedListener(const fs::path& group, uint16_t port) : m_group(group)
    {
        std::error_code ec;
        fs::create_directories(group, ec);
        int ready[2], quit[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(quit), 0);
        const std::string procs = (group / "cgroup.procs").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_NAME, "kvc");
            ::close(ready[0]);
            ::close(quit[1]);
            const unsigned lo = unsigned(std::min(ready[1], quit[0])), hi = unsigned(std::max(ready[1], quit[0]));
            ::close_range(3, lo - 1, 0);
            ::close_range(lo + 1, hi - 1, 0);
            ::close_range(hi + 1, ~0u, 0);
            FILE* f = std::fopen(procs.c_str(), "w"); // "0": the writer itself
            if (!f || std::fputs("0", f) < 0 || std::fclose(f) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = Addr("127.0.0.1", port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
                ::_exit(4);
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(5);
            char c;
            if (::read(quit[0], &c, 1) < 0)
                ::_exit(6);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        m_quit = quit[1];
        char c;
        m_ready = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~GroupedListener()
    {
        ::close(m_quit);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        ::rmdir(m_group.c_str()); // empty once its process has ended
    }
    bool Ready() const { return m_ready; }
    pid_t Pid() const { return m_pid; }

private:
    fs::path m_group;
    pid_t m_pid = -1;
    int m_quit = -1;
    bool m_ready = false;
};

// The Process cell of each row of a --once listing with --processes, by local port.
std::map<int, std::string> OwnersByPort(const std::string& listing)
{
    std::map<int, std::string> owners;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // "TCP 127.0.0.1:5501 0.0.0.0:0 LISTEN kvc (4242) [web]"
        std::istringstream words(line);
        std::string proto, local, remote, state;
        words >> proto >> local >> remote >> state;
        std::string rest;
        std::getline(words, rest);
        const size_t colon = local.rfind(':');
        if (proto == "TCP" && colon != std::string::npos)
            owners[std::stoi(local.substr(colon + 1))] = rest.empty() ? rest : rest.substr(1);
    }
    return owners;
}

} // namespace

TEST(ContainersInNamespace, OwnersInEnginesAndSystemdGroupsShowTheirContainerOrUnit)
{
    KV_REQUIRE_ROOT();
    const std::string unified = UnifiedHierarchy();
    if (unified.empty())
        GTEST_SKIP() << "needs the unified control group hierarchy (cgroup2) mounted";
    const fs::path top = fs::path(unified) / UniqueName("kvgroups");
    std::error_code ec;
    if (!fs::create_directory(top, ec))
        GTEST_SKIP() << "cannot make a control group under " << unified << ": " << ec.message();
    struct Cleanup {
        fs::path p;
        ~Cleanup() // the groups, deepest first
        {
            std::vector<fs::path> dirs;
            std::error_code e;
            for (auto it = fs::recursive_directory_iterator(p, e); it != fs::recursive_directory_iterator(); ++it)
                if (it->is_directory())
                    dirs.push_back(it->path());
            std::sort(dirs.rbegin(), dirs.rend());
            for (const fs::path& d : dirs)
                ::rmdir(d.c_str());
            ::rmdir(p.c_str());
        }
    } cleanup{top};

    NetNamespace ns("kvgroups");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string dockerId = "5e1f0c2a9b8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
    const std::string podmanId = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
    GroupedListener docker(top / "system.slice" / ("docker-" + dockerId + ".scope"), 5501);
    GroupedListener podman(top / "machine.slice" / ("libpod-" + podmanId + ".scope") / "container", 5502);
    GroupedListener service(top / "system.slice" / "kvweb.service", 5503);
    GroupedListener userUnit(
        top / "user.slice" / "user-1000.slice" / "user@1000.service" / "app.slice" / "kvsync.service", 5504);
    GroupedListener session(top / "user.slice" / "user-1000.slice" / "session-3.scope", 5505);
    for (const GroupedListener* l : {&docker, &podman, &service, &userUnit, &session})
        ASSERT_TRUE(l->Ready()) << "a child could not join its control group";

    // No engine keeps its files in this test's namespace of files: the containers
    // are told by their short ids (the names are read in ContainerNames' table).
    const std::string listing = ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --no-udp");
    const std::map<int, std::string> owners = OwnersByPort(listing);
    const auto owner = [](const GroupedListener& l, const char* container) {
        return "kvc (" + std::to_string(l.Pid()) + ")" + (*container ? std::string(" [") + container + "]" : "");
    };
    const std::map<int, std::string> expected = {
        {5501, owner(docker, "5e1f0c2a9b8d")},
        {5502, owner(podman, "c0ffee00c0ff")},
        {5503, owner(service, "kvweb.service")},
        {5504, owner(userUnit, "kvsync.service")},
        {5505, owner(session, "")},
    };
    EXPECT_EQ(owners, expected) << listing;

    // JSON: the process's container, or null.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(
        ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --json --no-udp")));
    std::map<int, QJsonValue> containers;
    for (const QJsonValue& v : doc.object().value("rows").toArray()) {
        const QJsonObject row = v.toObject();
        containers[row.value("local").toObject().value("port").toInt()] =
            row.value("process").toObject().value("container");
    }
    EXPECT_EQ(containers[5503].toString(), "kvweb.service");
    EXPECT_EQ(containers[5501].toString(), "5e1f0c2a9b8d");
    EXPECT_TRUE(containers[5505].isNull());
}
