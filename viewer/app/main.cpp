#include "common/platform/exepath.h"
#include "common/platform/moduleloader.h"
#include "viewer/app/headless.h"
#include "viewer/app/windowmodule.h"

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
        kv::LoadedModule module;
        if (!module.Load(path)) {
            tried += "\n  " + path + ": " + module.Error();
            continue;
        }
        auto entry = module.Entry<kv::WindowEntryFn>(kv::kWindowEntryName);
        if (!entry) {
            tried += "\n  " + path + ": no window entry";
            continue;
        }
        module.KeepUntilExit();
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
