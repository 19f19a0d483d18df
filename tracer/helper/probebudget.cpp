#include "tracer/helper/probebudget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv::probehelper {

namespace {

// The burst allowance as time: kUserBurst probes may go before their even turns.
constexpr uint64_t kTolerance = uint64_t(kUserBurst - 1) * kUserInterval;
// Beyond the furthest due time waiting helpers can have reserved (one turn each).
constexpr uint64_t kFurthest = 1'000'000;
// "00000000000000012345\n": a fixed width, so a write never leaves a longer old tail.
constexpr size_t kRecord = 21;

// The stored due time; 0 (a full budget) for an empty or unreadable file.
uint64_t Stored(int fd)
{
    char text[kRecord + 1] = {};
    const ssize_t n = ::pread(fd, text, kRecord, 0);
    uint64_t v = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && i < 20; ++i)
        v = v * 10 + uint64_t(text[i] - '0');
    return v;
}

std::string Failure(int& error, int code, const std::string& why)
{
    error = code;
    return why + ": " + std::strerror(code);
}

} // namespace

Turn NextTurn(uint64_t stored, uint64_t now)
{
    const uint64_t ceiling = now + kTolerance + kFurthest;
    uint64_t due = stored > ceiling ? now + kTolerance : stored;
    if (due < now)
        due = now;
    Turn t;
    t.sendAt = due > now + kTolerance ? due - kTolerance : now;
    t.next = due + kUserInterval;
    return t;
}

ProbeBudget::~ProbeBudget()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string ProbeBudget::FolderFor(uid_t uid)
{
    // The user's runtime folder where the login manager made one: no other user can
    // have taken the name first, as one can under /tmp.
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0)
        return runtime + "/hoplark-probe";
    return "/tmp/hoplark-probe-" + std::to_string(uid);
}

std::string ProbeBudget::Open(const std::string& folder, const std::string& name, int& error)
{
    error = 0;
    const std::string what = "cannot keep the user's probe budget in " + folder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure(error, errno, what);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return Failure(error, errno, what);
    struct stat st {};
    if (::fstat(dir, &st) != 0) {
        const int e = errno;
        ::close(dir);
        return Failure(error, e, what);
    }
    if (st.st_uid != ::geteuid()) {
        ::close(dir);
        error = EPERM;
        return what + ": the folder belongs to another user";
    }
    // Others could swap the file in a folder they may write to (and a strict umask
    // may have left it closed to the user).
    if ((st.st_mode & 0777) != 0700 && ::fchmod(dir, 0700) != 0) {
        const int e = errno;
        ::close(dir);
        return Failure(error, e, what);
    }
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int openError = errno;
    ::close(dir);
    if (fd < 0)
        return Failure(error, openError, what);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = EPERM;
        return what + ": " + name + " is no file of this user's";
    }
    // Readable and writable for every helper of the user, whatever its umask.
    if ((st.st_mode & 0777) != 0600)
        ::fchmod(fd, 0600);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    return {};
}

uint64_t ProbeBudget::Take(uint64_t now)
{
    // A budget that cannot be read or kept leaves this helper one turn per interval.
    const uint64_t fallback = now + kUserInterval;
    if (m_fd < 0)
        return fallback;
    while (::flock(m_fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return fallback;
    const Turn t = NextTurn(Stored(m_fd), now);
    char record[kRecord + 1];
    std::snprintf(record, sizeof record, "%020llu\n", static_cast<unsigned long long>(t.next));
    const bool kept = ::pwrite(m_fd, record, kRecord, 0) == ssize_t(kRecord);
    ::flock(m_fd, LOCK_UN);
    return kept ? t.sendAt : (t.sendAt > fallback ? t.sendAt : fallback);
}

} // namespace kv::probehelper
