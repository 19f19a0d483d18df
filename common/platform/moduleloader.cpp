#include "common/platform/moduleloader.h"

#include <dlfcn.h>

namespace kv {

bool LoadedModule::Load(const std::string& path)
{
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

} // namespace kv
