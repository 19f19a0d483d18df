#include "common/platform/processstart.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kv {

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
    // The caller neither waits for the program nor keeps its handle; a small thread
    // reaps it.
    std::thread([pid, onEnd = std::move(onEnd)] {
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (onEnd && done == pid)
            onEnd(int(pid), status);
    }).detach();
    return 0;
}

} // namespace kv
