// One of the programs started as a test wants it: kv_hoplark_child / kv_portlume_child
// MODE [program arguments...]. MODE:
//   term-at-once   SIGTERM arrives the moment the main window has been constructed
//   term-after-MS  SIGTERM arrives MS milliseconds after that (a kernel timer)
//   ready          "shown" is written to standard output once the window is shown
// Everything else is the program's own start-up, with its own command line.
#include "common/window/apphooks.h"
#if defined(KV_CHILD_HOPLARK)
#include "tracer/app/app.h"
#else
#include "viewer/ui/viewerapp.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void ArmTerminate(long milliseconds)
{
    if (milliseconds <= 0) {
        ::kill(::getpid(), SIGTERM);
        return;
    }
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGTERM;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
        std::abort();
    itimerspec when{};
    when.it_value.tv_sec = milliseconds / 1000;
    when.it_value.tv_nsec = (milliseconds % 1000) * 1000000L;
    timer_settime(timer, 0, &when, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    kv::AppHooks hooks;
    if (mode == "term-at-once") {
        hooks.windowConstructed = [](QMainWindow&) { ArmTerminate(0); };
    } else if (mode.rfind("term-after-", 0) == 0) {
        const long ms = std::strtol(mode.c_str() + 11, nullptr, 10);
        hooks.windowConstructed = [ms](QMainWindow&) { ArmTerminate(ms); };
    } else if (mode == "ready") {
        hooks.windowShown = [](QMainWindow&) {
            std::fputs("shown\n", stdout);
            std::fflush(stdout);
        };
    } else {
        return 2;
    }
    // The program sees its own name and the rest of the command line.
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    int n = int(args.size()) - 1;
#if defined(KV_CHILD_HOPLARK)
    return kv::RunTracerApp(n, args.data(), hooks);
#else
    return kv::RunViewerApp(n, args.data(), hooks);
#endif
}
