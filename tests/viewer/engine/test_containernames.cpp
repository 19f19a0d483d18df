// The container or service of a process from its control groups, as the container
// engines and systemd name them, and the names the engines' own files give: a
// table of /proc/PID/cgroup texts against a Docker and a Podman store the test
// writes.
#include "viewer/engine/containername.h"
#include "viewer/engine/connfilter.h"

#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Container ids here are 64 hex digits. Where no name is found the table expects the first twelve,
// so this one would show as 3f4e8a1b2c5d without its config file.
const std::string kDockerId = "3f4e8a1b2c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";
// Has no config file while the table below runs, which forces the short form 0123456789ab. A file
// is written for it only after the loop, so the order of those steps matters.
const std::string kDockerNoName = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPodmanId = "9b8a7c6d5e4f30211203f4e5d6c7b8a99b8a7c6d5e4f30211203f4e5d6c7b8a9";
const std::string kCriId = "aa11bb22cc33dd44ee55ff6600112233445566778899aabbccddeeff00112233";

// Creates missing parent directories and replaces a file already there. The temporary stream
// closes at the end of its statement, so the text can be read as soon as this returns.
void Write(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

TEST(ContainerNames, EachEnginesGroupGivesItsNameOrShortIdAndServicesTheirUnit)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() / kvtest::UniqueName("kvcontainers");
    // Removes the tree when the test scope ends, also after a failed expectation. It stands before
    // the first Write so that an early exit leaves nothing behind.
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{root};
    // The stored name has a leading slash and the table expects it dropped: "/web-1" is shown as
    // web-1.
    Write(root / "docker/containers" / kDockerId / "config.v2.json",
          R"({"ID":")" + kDockerId + R"(","Name":"/web-1","State":{"Running":true}})");
    // The record with id 1111 comes first, so taking the first entry instead of matching the id
    // would give "other". Of the two names of the matching record the first, db-1, is expected.
    Write(root / "storage/overlay-containers/containers.json",
          R"([{"id":"1111","names":["other"]},{"id":")" + kPodmanId + R"(","names":["db-1","alias"]}])");
    kv::ContainerNames names({(root / "docker").string(), (root / "storage").string()});

    // Each text holds lines of hierarchy, controllers and path. When the unified "0::" line names
    // only the root, the name=systemd line decides; when both name something, the unified one wins
    // even if it comes second. An empty expectation means no container or service is shown, as for
    // the 32-digit memory group.
    const struct {
        const char* what;
        std::string cgroup;
        std::string shown;
    } cases[] = {
        {"docker, systemd driver", "0::/system.slice/docker-" + kDockerId + ".scope\n", "web-1"},
        {"docker, cgroupfs driver", "0::/docker/" + kDockerId + "\n", "web-1"},
        {"docker without its file", "0::/system.slice/docker-" + kDockerNoName + ".scope\n", "0123456789ab"},
        {"podman, root", "0::/machine.slice/libpod-" + kPodmanId + ".scope/container\n", "db-1"},
        {"podman, a user's",
         "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kPodmanId + ".scope\n", "db-1"},
        {"podman, cgroupfs", "0::/libpod_parent/libpod-" + kPodmanId + "\n", "db-1"},
        {"kubernetes, containerd",
         "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1234.slice/cri-containerd-" + kCriId +
             ".scope\n",
         "aa11bb22cc33"},
        {"kubernetes, cgroupfs", "0::/kubepods/besteffort/pod1234/" + kCriId + "\n", "aa11bb22cc33"},
        {"cri-o", "0::/kubepods.slice/crio-" + kCriId + ".scope\n", "aa11bb22cc33"},
        {"a service", "0::/system.slice/nginx.service\n", "nginx.service"},
        {"a container engine's own service", "0::/system.slice/docker.service\n", "docker.service"},
        {"a user's unit", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/syncthing.service\n",
         "syncthing.service"},
        {"a user's manager itself", "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", ""},
        {"a login session", "0::/user.slice/user-1000.slice/session-3.scope\n", ""},
        {"the root group", "0::/\n", ""},
        {"hybrid: systemd's hierarchy", "1:name=systemd:/system.slice/sshd.service\n0::/\n", "sshd.service"},
        {"hybrid: the unified line first",
         "1:name=systemd:/system.slice/sshd.service\n0::/system.slice/docker-" + kDockerId + ".scope\n", "web-1"},
        {"a controller's group of hex digits that no engine made",
         "4:memory:/process_api/058bac9504f37d3327b7fd35d045be47\n0::/\n", ""},
        {"not an id", "0::/system.slice/docker-xyz.scope\n", ""},
        {"no file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two steps: the text is reduced to its owner, then the owner is looked up in the stores.
        // The path ending in docker-3f4e...scope yields the id, whose config file yields web-1.
        EXPECT_EQ(names.NameOf(kv::CgroupOwnerOf(c.cgroup)), c.shown) << c.cgroup;
    }

    // Names that would act on a terminal are escaped as program names are.
    Write(root / "docker/containers" / kDockerNoName / "config.v2.json", "{\"Name\":\"/x\\u001b]0;t\"}");
    // A new object, because the earlier one was already asked for this id while it had no file;
    // the result must not depend on whether it remembers that.
    kv::ContainerNames fresh({(root / "docker").string(), (root / "storage").string()});
    // The JSON escape in the file decodes to one ESC byte, which must come out as the four visible
    // characters \x1b.
    EXPECT_EQ(fresh.NameOf(kv::CgroupOwnerOf("0::/docker/" + kDockerNoName)), "x\\x1b]0;t");
}

// The filter form "container NAME" picks the rows whose owner runs there, by the
// name shown, a unit without ".service", or a short id's start of 4 digits or more.
TEST(ContainerNames, TheFilterPicksTheRowsOfAContainerOrUnit)
{
    // Position i becomes local port 1000 + i, so web-1 is 1000 and the row without a container is
    // 1004. web-10 is there to catch matching by prefix.
    const char* const shown[] = {"web-1", "nginx.service", "5e1f0c2a9b8d", "web-10", ""};
    std::vector<kv::CConnItem> rows(std::size(shown));
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].localPort = uint16_t(1000 + i);
        kv::SocketExtra& e = rows[i].extra.Make();
        e.owner = kv::OwnerState::Found;
        // The same program in every row, so only the container can tell them apart.
        e.program = std::string("kvc");
        e.container = std::string(shown[i]);
    }
    // 5e1f has the four digits a short id needs and 5e1 does not. A bare "container" without a
    // name excludes nothing, not even the row with no container.
    const struct {
        const char* filter;
        std::vector<int> ports;
    } cases[] = {
        {"container web-1", {1000}},
        {"CONTAINER Web-1", {1000}},
        {"container nginx", {1001}},
        {"container nginx.service", {1001}},
        {"container 5e1f", {1002}},
        {"container 5e1", {}},
        {"container 5e1f0c2a9b8d", {1002}},
        {"container web", {}},
        {"container web-1 port 1000", {1000}},
        {"container", {1000, 1001, 1002, 1003, 1004}},
    };
    for (const auto& c : cases) {
        const kv::ConnFilter filter(c.filter);
        std::vector<int> ports;
        // Rows are visited in port order, so whole lists can be compared, and a row too many fails
        // as surely as one missing.
        for (const kv::CConnItem& item : rows)
            if (filter.Matches(item, kv::ConnSearchText(false, item, true)))
                ports.push_back(item.localPort);
        EXPECT_EQ(ports, c.ports) << c.filter;
    }
}
