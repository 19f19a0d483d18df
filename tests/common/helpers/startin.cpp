// Started by the process-start tests, often as another user: starts PROGRAM ARGS...
// in the network namespace the file NSFILE names (empty: its own), waits (bounded)
// until the program has ended, and prints "started", "refused ERRNO" or
// "failed ERRNO".
#include "common/platform/event.h"
#include "common/platform/processstart.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::vector<std::string> arguments(argv + 3, argv + argc);
    auto ended = std::make_shared<kv::Event>(true);
    bool refused = false;
    const int code = kv::StartProgramIn(argv[1], argv[2], arguments, &refused, [ended](int, int) { ended->Set(); });
    if (code != 0) {
        std::printf("%s %d\n", refused ? "refused" : "failed", code);
        return 0;
    }
    if (!ended->Wait(20000)) {
        std::printf("started, but it did not end\n");
        return 1;
    }
    std::printf("started\n");
    return 0;
}
