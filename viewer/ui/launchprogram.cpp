#include "viewer/ui/launchprogram.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kv {

std::vector<std::string> SplitParameters(const std::string& parameters)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : parameters) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so the word is emptied before it
            // collects again. For a run of blanks this changes nothing.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::string ToolCommandLine(const std::string& parameter, const std::string& dottedAddress)
{
    std::string text = parameter;
    if (!text.empty())
        text += ' ';
    return text + dottedAddress;
}

int SpawnProgram(const std::string& program, const std::string& parameters)
{
    if (program.empty())
        return ENOENT;
    std::vector<std::string> words = SplitParameters(parameters);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The tool gets standard input, output and error only: not the viewer's log
    // file, agent sockets or display connection.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // A name without a slash is looked up in PATH, like a desktop launcher does.
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return rc;
    // The viewer neither waits for the tool nor keeps its handle; a small thread
    // reaps it so that no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

} // namespace kv
