#pragma once
// The container or service a process runs in, told by its control group
// (/proc/PID/cgroup) as the container engines and systemd name theirs:
//
//     .../docker-<id>.scope, /docker/<id>          a Docker container
//     .../libpod-<id>.scope, /libpod_parent/...    a Podman container
//     .../cri-containerd-<id>.scope, crio-<id>,
//     /kubepods/.../<id>                           a containerd or CRI-O container
//     .../nginx.service (not user@N.service)       a systemd service or user unit
//
// A Docker or Podman container is named as its engine names it (from the engine's
// own files, which only root may read); any other container by the first 12
// characters of its id; a unit by its name.
#include <map>
#include <string>
#include <string_view>

namespace kv {

// What a control group path says, before any name is looked up.
struct CgroupOwner {
    enum class Kind { None, Docker, Podman, Container, Unit };
    Kind kind = Kind::None;
    std::string id; // the container's full id, or the unit's name
};

// The innermost container of a /proc/PID/cgroup text (the unified hierarchy's
// "0::" line first, then systemd's, then the others), else its innermost
// service; None when it runs in neither (a login session, the root group).
CgroupOwner CgroupOwnerOf(std::string_view cgroupText);

class ContainerNames {
public:
    struct Setup {
        std::string dockerRoot = "/var/lib/docker";                // containers/<id>/config.v2.json
        std::string podmanStorage = "/var/lib/containers/storage"; // overlay-containers/containers.json
    };
    ContainerNames() = default;
    explicit ContainerNames(Setup setup) : m_setup(std::move(setup)) {}

    // The text shown for the owner: the engine's name of the container, its
    // short id when no name can be read, a unit's name; empty for None.
    std::string NameOf(const CgroupOwner& owner);
    // The same for a process ("" when it is gone or in no container or unit).
    std::string OfProcess(const std::string& procRoot, int pid);

private:
    std::string DockerName(const std::string& id);
    std::string PodmanName(const std::string& id);

    Setup m_setup;
    std::map<std::string, std::string> m_names; // by id: what was read (empty: nothing)
};

} // namespace kv
