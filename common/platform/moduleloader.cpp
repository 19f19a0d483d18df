/*
 * Loads shared libraries by path and runs a program's window from one. RunWindowModule asks
 * LoadProgramModule for the entry, which tries each place through LoadedModule; the handle is then
 * given up so that the module outlives the object.
 */
#include "common/platform/moduleloader.h"

#include "common/platform/exepath.h"

#include <dlfcn.h>

#include <cstdio>

namespace kv {

bool LoadedModule::Load(const std::string& path)
{
    // Unloading first means a failed load leaves the object empty, not holding the earlier module.
    Unload();
    m_error.clear();
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* why = ::dlerror();
        m_error = why ? why : "not loaded";
        return false;
    }
    return true;
}

void LoadedModule::Unload()
{
    if (m_handle)
        ::dlclose(m_handle);
    m_handle = nullptr;
}

void* LoadedModule::Symbol(const char* name) const { return m_handle ? ::dlsym(m_handle, name) : nullptr; }

void* LoadProgramModule(LoadedModule& module, const std::string& name, const std::string& installedDir,
                        const char* entry, std::string& tried)
{
    tried.clear();
    // The parts are simply joined, so installedDir needs its own final '/': "/usr/bin/" with
    // "../lib/" and "w.so" gives "/usr/bin/../lib/w.so".
    for (const std::string& path : {ExeDirPath(name), ExeDirPath(installedDir + name)}) {
        if (!module.Load(path)) {
            tried += "\n  " + path + ": " + module.Error();
            continue;
        }
        if (void* found = module.Entry<void*>(entry))
            return found;
        // A library without the entry is dropped, so a null result leaves nothing loaded.
        module.Unload();
        tried += "\n  " + path + ": no entry " + entry;
    }
    return nullptr;
}

int RunWindowModule(const char* program, const std::string& name, const std::string& installedDir, const char* entry,
                    int argc, char** argv)
{
    LoadedModule module;
    std::string tried;
    const auto run = reinterpret_cast<WindowEntryFn>(LoadProgramModule(module, name, installedDir, entry, tried));
    if (!run) {
        std::fprintf(stderr, "%s: cannot load the window module:%s\n", program, tried.c_str());
        return 1;
    }
    // Code of the window's may still run while the process winds down.
    module.KeepUntilExit();
    return run(argc, argv);
}

} // namespace kv
