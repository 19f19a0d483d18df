#include "common/platform/processstart.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace kv {

namespace {

// The caller neither waits for the program nor keeps its handle; a small thread
// reaps it.
void ReapInBackground(pid_t pid, ProgramEndHandler onEnd)
{
    std::thread([pid, onEnd = std::move(onEnd)] {
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (onEnd && done == pid)
            onEnd(int(pid), status);
    }).detach();
}

// The file a name without a slash stands for, as posix_spawnp finds it in PATH;
// empty when there is none.
std::string FindInPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// What the child reports through its pipe before it dies: which step failed.
struct ChildFailure {
    int step; // 1 joining the namespace, 2 executing the program
    int error;
};

} // namespace

int StartProgramIn(const std::string& netNamespace, const std::string& program,
                   const std::vector<std::string>& arguments, bool* refused, ProgramEndHandler onEnd)
{
    if (refused)
        *refused = false;
    if (netNamespace.empty())
        return StartProgram(program, arguments, std::move(onEnd));
    if (program.empty())
        return ENOENT;
    const int ns = ::open(netNamespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        const int error = errno;
        if (refused)
            *refused = true;
        return error;
    }
    const std::string file = FindInPath(program);
    if (file.empty()) {
        ::close(ns);
        return ENOENT;
    }
    // Everything the child needs is made here: after fork it makes system calls
    // only (this process has other threads).
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(ns);
        return error;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ChildFailure failure{1, 0};
        bool joined = ::setns(ns, CLONE_NEWNET) == 0;
        if (!joined) {
            failure.error = errno;
            // A namespace of the user's own user namespace: joining that one first
            // gives the rights over its network namespace (and no others).
            const int user = ::ioctl(ns, NS_GET_USERNS);
            joined = user >= 0 && ::setns(user, CLONE_NEWUSER) == 0 && ::setns(ns, CLONE_NEWNET) == 0;
        }
        if (joined) {
            // Standard input, output and error only, as StartProgram gives.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(file.c_str(), argv.data(), environ);
            failure = ChildFailure{2, errno};
        }
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(report[1]);
    ::close(ns);
    if (pid < 0) {
        ::close(report[0]);
        return forkError;
    }
    ChildFailure failure{0, 0};
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == ssize_t(sizeof failure)) {
        // The child ended before the program ran: reaped here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (refused)
            *refused = failure.step == 1;
        return failure.error ? failure.error : EPERM;
    }
    ReapInBackground(pid, std::move(onEnd));
    return 0;
}

std::string ProgramFile(const std::string& program) { return program.empty() ? std::string() : FindInPath(program); }

int StartProgram(const std::string& program, const std::vector<std::string>& arguments, ProgramEndHandler onEnd)
{
    if (program.empty())
        return ENOENT;
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Standard input, output and error only: not the caller's log files, sockets or
    // display connection.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return rc;
    ReapInBackground(pid, std::move(onEnd));
    return 0;
}

} // namespace kv
