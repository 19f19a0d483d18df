#pragma once
// A shared library loaded by path at run time (all its symbols bound at once, none
// of them made visible to later loads), unloaded when the object goes.
#include <string>

namespace kv {

class LoadedModule {
public:
    LoadedModule() = default;
    ~LoadedModule() { Unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // Unloads what was loaded, then loads path. False when it cannot be loaded;
    // Error() then says why.
    bool Load(const std::string& path);
    void Unload();
    bool IsLoaded() const { return m_handle != nullptr; }

    // The address of an exported function, or null.
    template <class Fn>
    Fn Entry(const char* name) const
    {
        return reinterpret_cast<Fn>(Symbol(name));
    }

    // The module stays loaded until the process ends (code from it may still run
    // while the process winds down); this object forgets it.
    void KeepUntilExit() { m_handle = nullptr; }

    // The loader's reason for the last failed Load.
    const std::string& Error() const { return m_error; }

private:
    void* Symbol(const char* name) const;

    void* m_handle = nullptr;
    std::string m_error;
};

// Loads the module name from the program's own directory (a build or portable tree),
// else from installedDir, relative to that directory (an installed program: the
// library folder), and finds its function entry. The entry, or null with every path
// tried and why in tried ("\n  PATH: why" each).
void* LoadProgramModule(LoadedModule& module, const std::string& name, const std::string& installedDir,
                        const char* entry, std::string& tried);

// A window program kept in a module of its own (so that the modes without a window
// never load the window libraries): loaded by LoadProgramModule and its entry run
// with the command line; the exit status. When it is nowhere, "PROGRAM: cannot load
// the window module:" and the paths tried go to standard error, status 1.
using WindowEntryFn = int (*)(int argc, char** argv);
int RunWindowModule(const char* program, const std::string& name, const std::string& installedDir, const char* entry,
                    int argc, char** argv);

} // namespace kv
