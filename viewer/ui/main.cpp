#include "common/platform/exepath.h"
#include "viewer/engine/headless.h"
#include "viewer/ui/windowmodule.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

// Loads the window module from the program's own directory (a build or portable
// tree), else from the library folder of an installed program, and runs it.
int RunWindow(int argc, char** argv)
{
    std::string tried;
    for (const std::string& path : {kv::ExeDirPath(kv::kWindowModuleName),
                                    kv::ExeDirPath(std::string(KV_MODULE_FROM_BIN) + kv::kWindowModuleName)}) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            tried += "\n  " + path + ": " + (why ? why : "not loaded");
            continue;
        }
        auto entry = reinterpret_cast<kv::WindowEntryFn>(dlsym(module, kv::kWindowEntryName));
        if (!entry) {
            tried += "\n  " + path + ": no window entry";
            continue;
        }
        // The module stays loaded until the process ends.
        return entry(argc, argv);
    }
    std::fprintf(stderr, "portlume: cannot load the window module:%s\n", tried.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::IsHeadlessCommandLine(argc, argv))
        return kv::RunHeadless(argc, argv);
    return RunWindow(argc, argv);
}
