/*
 * Turns the text of a process's control group file into a name to show. CgroupOwnerOf splits the
 * text into paths and OwnerOfPath matches their parts against the known naming patterns, which
 * gives a kind and an id without opening a file. NameOf then looks in m_names and reads the
 * engine's JSON file for a Docker or Podman id not met before. A failed read gives empty text,
 * which the later steps take as nothing found.
 */
#include "viewer/engine/containername.h"

#include "common/printabletext.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace kv {

namespace {

// Takes 12 to 128 lowercase hex digits, so a short id passes as well as one of 64. DockerName
// builds a file path from the id, and a text that passed here holds no slash or dot.
bool IsHexId(std::string_view s)
{
    if (s.size() < 12 || s.size() > 128)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p)
{
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "<prefix><id>.scope" -> id; empty otherwise.
std::string_view ScopeId(std::string_view part, std::string_view prefix)
{
    // For "docker-" and a 64-digit id the part has 77 characters, and 77 - 7 - 6 leaves the 64.
    // The subtraction cannot wrap: the prefixes end in '-', which ".scope" lacks, so the two
    // cannot overlap.
    if (!StartsWith(part, prefix) || !EndsWith(part, ".scope"))
        return {};
    const std::string_view id = part.substr(prefix.size(), part.size() - prefix.size() - 6);
    return IsHexId(id) ? id : std::string_view();
}

// The container or unit of one control group path.
CgroupOwner OwnerOfPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    using Kind = CgroupOwner::Kind;
    // The innermost container wins: a container's own groups ("container",
    // "init.scope" of a nested systemd) may stand below it.
    for (size_t i = parts.size(); i-- > 0;) {
        const std::string_view part = parts[i];
        const std::string_view parent = i > 0 ? parts[i - 1] : std::string_view();
        if (std::string_view id = ScopeId(part, "docker-"); !id.empty())
            return {Kind::Docker, std::string(id)};
        if (IsHexId(part) && parent == "docker")
            return {Kind::Docker, std::string(part)};
        if (std::string_view id = ScopeId(part, "libpod-"); !id.empty())
            return {Kind::Podman, std::string(id)};
        if (StartsWith(part, "libpod-") && IsHexId(part.substr(7)) && parent == "libpod_parent")
            return {Kind::Podman, std::string(part.substr(7))};
        for (std::string_view prefix : {"cri-containerd-", "crio-", "containerd-"})
            if (std::string_view id = ScopeId(part, prefix); !id.empty())
                return {Kind::Container, std::string(id)};
        if (IsHexId(part) && i > 0 && StartsWith(parts[0], "kubepods"))
            return {Kind::Container, std::string(part)};
    }
    // Units are looked for only after no part named a container, so a container that runs below a
    // service is reported as the container.
    for (size_t i = parts.size(); i-- > 0;) {
        const std::string_view part = parts[i];
        // A user's manager holds the user's units; it is no service of its own here.
        if (EndsWith(part, ".service") && part.size() > 8 && !StartsWith(part, "user@"))
            return {Kind::Unit, std::string(part)};
    }
    return {};
}

std::string ReadSmallFile(const std::string& path, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
        // Checked after each block, so the text may pass the limit by up to 4096 bytes. ReadJson
        // takes that excess as the sign of a file too large and drops the text whole.
        if (text.size() > limit)
            break;
    }
    ::close(fd);
    return text;
}

QJsonDocument ReadJson(const std::string& path, size_t limit)
{
    const std::string text = ReadSmallFile(path, limit);
    if (text.empty() || text.size() > limit)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(text));
}

} // namespace

CgroupOwner CgroupOwnerOf(std::string_view text)
{
    // Lines "hierarchy:controllers:path", best first.
    std::string_view unified, systemd;
    std::vector<std::string_view> others;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find(':');
        // In "0::/system.slice/nginx.service" first is 1 and second is 2, so the controllers are
        // empty and the path is the rest. Later colons stay in the path.
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty())
            unified = path;
        else if (controllers == "name=systemd")
            systemd = path;
        else
            others.push_back(path);
    }
    // The first path that yields an owner of any kind ends the search. A path left empty because
    // its line was absent yields None and falls through.
    for (std::string_view path : {unified, systemd})
        if (CgroupOwner o = OwnerOfPath(path); o.kind != CgroupOwner::Kind::None)
            return o;
    for (std::string_view path : others)
        if (CgroupOwner o = OwnerOfPath(path); o.kind != CgroupOwner::Kind::None)
            return o;
    return {};
}

std::string ContainerNames::DockerName(const std::string& id)
{
    const QJsonDocument doc = ReadJson(m_setup.dockerRoot + "/containers/" + id + "/config.v2.json", 4u << 20);
    // A stored "/web" becomes "web". A missing or unreadable file ends up as an empty object here,
    // hence an empty name.
    std::string name = doc.object().value("Name").toString().toStdString();
    if (!name.empty() && name.front() == '/')
        name.erase(0, 1);
    return name;
}

std::string ContainerNames::PodmanName(const std::string& id)
{
    // One file lists every container of the store: each id read from it is kept.
    const QJsonDocument doc = ReadJson(m_setup.podmanStorage + "/overlay-containers/containers.json", 16u << 20);
    std::string found;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject c = v.toObject();
        const std::string cid = c.value("id").toString().toStdString();
        const QJsonArray names = c.value("names").toArray();
        if (cid.empty() || names.isEmpty())
            continue;
        const std::string name = names.first().toString().toStdString();
        // Overwrites an entry left empty by an earlier failed lookup, so a container that has
        // since come into the list gets its name.
        m_names[cid] = name;
        if (cid == id)
            found = name;
    }
    return found;
}

std::string ContainerNames::NameOf(const CgroupOwner& owner)
{
    using Kind = CgroupOwner::Kind;
    if (owner.kind == Kind::None)
        return {};
    if (owner.kind == Kind::Unit)
        return PrintableText(owner.id);
    auto it = m_names.find(owner.id);
    if (it == m_names.end()) {
        const std::string name = owner.kind == Kind::Docker   ? DockerName(owner.id)
                                 : owner.kind == Kind::Podman ? PodmanName(owner.id)
                                                              : std::string();
        // An empty name is stored too, so an id without a readable name does not cost a file read
        // on every call. PodmanName may have added this very id meanwhile, so the iterator is
        // taken anew.
        it = m_names.insert_or_assign(owner.id, name).first;
    }
    return it->second.empty() ? owner.id.substr(0, 12) : PrintableText(it->second);
}

std::string ContainerNames::OfProcess(const std::string& procRoot, int pid)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/%d/cgroup", procRoot.c_str(), pid);
    return NameOf(CgroupOwnerOf(ReadSmallFile(path, 64u << 10)));
}

} // namespace kv
