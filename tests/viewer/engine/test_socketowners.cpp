// The process behind a socket, found from its inode through /proc and cached: the
// test's own sockets, a socket handed to a child, a socket nobody holds any more,
// another user's socket, and the limits on scanning.
#include "viewer/engine/socketowners.h"

#include "tests/support/testmain.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>

namespace {

uint32_t InodeOf(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return uint32_t(st.st_ino);
}

std::string OwnComm()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

kv::OwnerQuery Query(uint32_t inode, uint32_t uid = uint32_t(::geteuid()))
{
    kv::OwnerQuery q;
    q.inode = inode;
    q.uid = uid;
    return q;
}

// A child that takes over a socket and holds it until told to end, under a name
// of its own.
class Holder {
public:
    explicit Holder(int fd, const char* name = "kvholder")
    {
        int ready[2], quit[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(quit), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_NAME, name);
            ::close(ready[0]);
            ::close(quit[1]);
            char c = 'x';
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            if (::read(quit[0], &c, 1) < 0) // until the test ends it
                ::_exit(1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        m_quit = quit[1];
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        (void)fd;
    }
    ~Holder()
    {
        ::close(m_quit);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_quit = -1;
};

// A /proc of the test's own making: process directories with their comm and fd
// links, so a process can hold thousands of sockets, share one, or end midway.
class FakeProc {
public:
    FakeProc()
    {
        char dir[] = "/tmp/kvfakeprocXXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        m_root = dir;
    }
    ~FakeProc() { std::filesystem::remove_all(m_root); }
    const std::string& Root() const { return m_root; }
    // A process directory owned by uid; without fds it has no fd directory (it
    // ended between the listing of /proc and the reading of its descriptors).
    std::string Process(int pid, const char* comm, uint32_t uid, bool fds = true)
    {
        const std::string dir = m_root + "/" + std::to_string(pid);
        std::filesystem::create_directories(fds ? dir + "/fd" : dir);
        std::ofstream(dir + "/comm") << comm << "\n";
        EXPECT_EQ(::chown(dir.c_str(), uid, uid), 0);
        return dir;
    }
    static void Link(const std::string& process, int fd, const std::string& target)
    {
        std::filesystem::create_symlink(target, process + "/fd/" + std::to_string(fd));
    }
    static void Socket(const std::string& process, int fd, uint32_t inode)
    {
        Link(process, fd, "socket:[" + std::to_string(inode) + "]");
    }

private:
    std::string m_root;
};

} // namespace

// The test's own socket is found with its program and pid by one scan, then from
// the cache; when the test closes it and only a child still holds it, the next
// allowed scan finds the child; when nobody holds it, it is not found.
TEST(SocketOwners, FollowsASocketFromItsMakerToAChildAndToItsEnd)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const uint32_t inode = InodeOf(fd);
    kv::SocketOwners::Setup setup;
    setup.scanGapMs = 1000;
    kv::SocketOwners owners(setup);
    std::vector<kv::OwnerAnswer> answers;

    uint64_t now = 5000;
    owners.Lookup({Query(inode)}, answers, now);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
    EXPECT_EQ(answers[0].pid, ::getpid());
    EXPECT_EQ(answers[0].program, OwnComm());
    EXPECT_EQ(owners.Scans(), 1u);
    owners.Lookup({Query(inode)}, answers, now + 10);
    EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
    EXPECT_EQ(owners.Scans(), 1u) << "a known socket costs no scan";

    {
        Holder child(fd); // forked: holds the descriptor too
        ::close(fd);
        // Within the scan gap the moved socket waits for the next scan.
        owners.Lookup({Query(inode)}, answers, now + 20);
        EXPECT_EQ(answers[0].state, kv::OwnerState::Unknown);
        EXPECT_EQ(owners.Scans(), 1u);
        now += 2000;
        owners.Lookup({Query(inode)}, answers, now);
        EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
        EXPECT_EQ(answers[0].pid, child.Pid());
        EXPECT_EQ(answers[0].program, "kvholder");
    }
    now += 2000;
    owners.Lookup({Query(inode)}, answers, now);
    EXPECT_EQ(answers[0].state, kv::OwnerState::NotFound);
}

// The name is what the process set: bytes a terminal or a cell would act on come
// back escaped, a line feed inside the name included; a backslash is doubled so
// that an escape cannot be forged; UTF-8 letters stay.
TEST(SocketOwners, NamesComeEscapedFromTheirSource)
{
    const struct {
        const char* set;
        const char* shown;
    } cases[] = {
        {"kv\x1b]0;x\x07\r\b", "kv\\x1b]0;x\\x07\\x0d\\x08"},
        {"two\nlines", "two\\x0alines"},
        {"back\\x1b", "back\\\\x1b"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        const uint32_t inode = InodeOf(fd);
        Holder child(fd, c.set);
        ::close(fd); // only the child holds it now
        kv::SocketOwners owners;
        std::vector<kv::OwnerAnswer> answers;
        owners.Lookup({Query(inode)}, answers, 5000);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
        EXPECT_EQ(answers[0].pid, child.Pid());
        EXPECT_EQ(answers[0].program, c.shown);
    }
}

// What is answered without reading any descriptor: a socket no file holds, and,
// for a process without the right to read others' descriptors, another user's
// socket. A scan cut short by its budget leaves the rest unknown, not "not found".
TEST(SocketOwners, AnswersWithoutAScanAndAScanCutShort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    kv::SocketOwners::Setup setup;
    setup.privileged = 0;
    setup.self = 4242; // as if this process were another user
    kv::SocketOwners unprivileged(setup);
    std::vector<kv::OwnerAnswer> answers;
    unprivileged.Lookup({Query(0), Query(InodeOf(fd), uint32_t(::geteuid()))}, answers, 1000);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].state, kv::OwnerState::NoFile);
    EXPECT_EQ(answers[1].state, kv::OwnerState::OtherUser);
    EXPECT_EQ(unprivileged.Scans(), 0u);

    kv::SocketOwners::Setup tiny;
    tiny.scanBudget = 0;
    kv::SocketOwners cut(tiny);
    cut.Lookup({Query(InodeOf(fd))}, answers, 1000);
    EXPECT_EQ(answers[0].state, kv::OwnerState::Unknown);
    EXPECT_EQ(cut.Scans(), 1u);
    ::close(fd);
}

// The worker answers on its own thread, one batch at a time.
// A socket asked for while the scan gap holds the next scan back is answered
// Unknown at first, and found once the gap has passed, without another batch: a
// window that reads no more tables still gets the owner.
TEST(SocketOwners, TheWorkerAsksAgainWhatTheScanGapHeldBack)
{
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    std::mutex m;
    std::condition_variable answered;
    std::vector<kv::OwnerAnswer> got;
    kv::SocketOwners::Setup setup;
    setup.scanGapMs = 1500;
    kv::SocketOwnerWorker worker(
        [&](std::vector<kv::OwnerAnswer>&& answers) {
            std::lock_guard<std::mutex> lock(m);
            got.insert(got.end(), answers.begin(), answers.end());
            answered.notify_all();
        },
        setup);
    const auto wait = [&](auto done) {
        std::unique_lock<std::mutex> lock(m);
        return answered.wait_for(lock, std::chrono::seconds(kvtest::kChildSeconds), done);
    };
    worker.Post({Query(InodeOf(first))});
    ASSERT_TRUE(wait([&] { return !got.empty(); }));
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    const uint32_t inode = InodeOf(second);
    worker.Post({Query(inode)});
    const auto found = [&] {
        return std::any_of(got.begin(), got.end(), [&](const kv::OwnerAnswer& a) {
            return a.query.inode == inode && a.state == kv::OwnerState::Found && a.pid == ::getpid();
        });
    };
    EXPECT_TRUE(wait(found));
    ::close(first);
    ::close(second);
}

TEST(SocketOwners, TheWorkerAnswersOffTheCallersThread)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::mutex m;
    std::condition_variable answered;
    std::vector<kv::OwnerAnswer> got;
    std::thread::id where;
    {
        kv::SocketOwnerWorker worker([&](std::vector<kv::OwnerAnswer>&& answers) {
            std::lock_guard<std::mutex> lock(m);
            got = std::move(answers);
            where = std::this_thread::get_id();
            answered.notify_all();
        });
        worker.Post({Query(InodeOf(fd))});
        // Until the worker's scan answers: on a busy host (hundreds of thousands of
        // descriptors to read, under a sanitizer, on two cores) that is many seconds,
        // so the bound is only there so that a worker that never answers fails.
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(kvtest::kChildSeconds), [&] { return !got.empty(); }));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, kv::OwnerState::Found);
    EXPECT_EQ(got[0].pid, ::getpid());
    EXPECT_NE(where, std::this_thread::get_id());
    ::close(fd);
}

// A process with more descriptors than one listing call returns: its last sockets
// are found too, beside its pipes and files, and a socket nobody holds is not
// found. A process that ended midway (no fd directory any more) is passed over.
TEST(SocketOwners, FindsEveryDescriptorOfAProcessWithThousands)
{
    FakeProc proc;
    const uint32_t self = uint32_t(::geteuid());
    proc.Process(30, "kvgone", self, false);
    const std::string many = proc.Process(100, "kvmany", self);
    const int count = 9000;
    for (int fd = 0; fd < count; ++fd) {
        if (fd % 1000 == 7)
            FakeProc::Link(many, fd, fd % 2000 == 7 ? "pipe:[55]" : "/dev/null");
        else
            FakeProc::Socket(many, fd, 5000000 + uint32_t(fd));
    }
    kv::SocketOwners::Setup setup;
    setup.procRoot = proc.Root();
    kv::SocketOwners owners(setup);
    std::vector<kv::OwnerAnswer> answers;
    owners.Lookup(
        {Query(5000000), Query(5000000 + count / 2), Query(5000000 + count - 1), Query(5000000 + 7), Query(4999999)},
        answers, 5000);
    ASSERT_EQ(answers.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].state, kv::OwnerState::Found);
        EXPECT_EQ(answers[i].pid, 100);
        EXPECT_EQ(answers[i].program, "kvmany");
    }
    EXPECT_EQ(answers[3].state, kv::OwnerState::NotFound) << "a file, not a socket";
    EXPECT_EQ(answers[4].state, kv::OwnerState::NotFound);
    EXPECT_EQ(owners.CachedInodes(), size_t(count - count / 1000));
    // Known now: the last one is checked through its link, without another scan.
    owners.Lookup({Query(5000000 + count - 1)}, answers, 5010);
    EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
    EXPECT_EQ(owners.Scans(), 1u);
}

// A socket held by processes of two users belongs to the process of the user
// whose socket it is, whichever is listed first; among processes of that user the
// first descriptor found stays.
TEST(SocketOwners, ASharedSocketGoesToAProcessOfItsOwnUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the processes' directories their users";
    // Also when /proc was read ahead of the query, before its uid was known.
    const struct {
        uint32_t uid;
        int pid;
        const char* program;
        bool ahead;
    } cases[] = {
        {4242, 20, "kvtheirs", false}, {0, 10, "kvroot", false}, {4242, 20, "kvtheirs", true}, {0, 10, "kvroot", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.ahead ? ", read ahead" : ""));
        FakeProc proc;
        const std::string root = proc.Process(10, "kvroot", 0);
        const std::string theirs = proc.Process(20, "kvtheirs", 4242);
        const std::string later = proc.Process(21, "kvtheirs2", 4242);
        for (const std::string& p : {root, theirs, later})
            FakeProc::Socket(p, 3, 777);
        kv::SocketOwners::Setup setup;
        setup.procRoot = proc.Root();
        kv::SocketOwners owners(setup);
        if (c.ahead)
            owners.ScanAhead();
        std::vector<kv::OwnerAnswer> answers;
        owners.Lookup({Query(777, c.uid)}, answers, 5000);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(owners.Scans(), 1u);
        EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
        if (c.uid == 0) {
            EXPECT_EQ(answers[0].pid, c.pid);
            EXPECT_EQ(answers[0].program, c.program);
        } else {
            EXPECT_TRUE(answers[0].pid == 20 || answers[0].pid == 21) << answers[0].pid;
        }
    }
}

// /proc read ahead of the first queries (while the table is read) answers them
// without another scan; a socket made after its process was read is still found,
// by a scan at once, and the scan gap counts from then on.
TEST(SocketOwners, AScanAheadAnswersTheNextQueriesAndMissesNothingMadeSince)
{
    const int before = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(before, 0);
    kv::SocketOwners::Setup setup;
    setup.scanGapMs = 60000;
    {
        kv::SocketOwners owners(setup);
        owners.ScanAhead();
        std::vector<kv::OwnerAnswer> answers;
        owners.Lookup({Query(InodeOf(before)), Query(0)}, answers, 5000);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
        EXPECT_EQ(answers[0].pid, ::getpid());
        EXPECT_EQ(answers[1].state, kv::OwnerState::NoFile);
        EXPECT_EQ(owners.Scans(), 1u);
        // Known from then on, checked through its link.
        owners.Lookup({Query(InodeOf(before))}, answers, 5100);
        EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
        EXPECT_EQ(owners.Scans(), 1u);
    }
    kv::SocketOwners owners(setup);
    owners.ScanAhead();
    const int after = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(after, 0);
    std::vector<kv::OwnerAnswer> answers;
    owners.Lookup({Query(InodeOf(before)), Query(InodeOf(after))}, answers, 5000);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].state, kv::OwnerState::Found);
    EXPECT_EQ(answers[1].state, kv::OwnerState::Found) << "made after the scan ahead";
    EXPECT_EQ(answers[1].pid, ::getpid());
    EXPECT_EQ(owners.Scans(), 2u);
    ::close(after);
    owners.Lookup({Query(InodeOf(before)), Query(0xFFFFFFF0u)}, answers, 5200);
    EXPECT_EQ(answers[1].state, kv::OwnerState::Unknown) << "within the gap of the scan at once";

    // A scan ahead nobody asked is not believed later: the socket closed since is
    // not found in it.
    kv::SocketOwners unasked(setup);
    const uint32_t inode = InodeOf(before);
    unasked.ScanAhead();
    unasked.EndScanAhead();
    ::close(before);
    unasked.Lookup({Query(inode)}, answers, 9000);
    EXPECT_EQ(answers[0].state, kv::OwnerState::NotFound);
}
