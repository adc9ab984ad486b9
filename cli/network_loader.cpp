// Loads velomar-cli's network module from the program's library folder, found from
// where the program itself is (VELOMAR_NETWORK_MODULE is that path relative to the
// program's folder, the same in the build tree and installed).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "network_module.h"
#include "options.h"

namespace network {
namespace {

std::string module_path()
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string folder = n > 0 ? std::string(exe, size_t(n)) : std::string();
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    return folder + "/" + VELOMAR_NETWORK_MODULE;
}

} // namespace

Module& module()
{
    static Module* loaded = nullptr;
    if (loaded)
        return *loaded;
    const std::string path = module_path();
    // Bound at once: a module that does not fit fails here, not in the middle of a job.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "velomar-cli: cannot load the network module: %s\n", dlerror());
        std::exit(EXIT_FAILED);
    }
    using Entry = Module* (*)(int);
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, kEntryName));
    loaded = entry ? entry(kInterfaceVersion) : nullptr;
    if (!loaded) {
        std::fprintf(stderr, "velomar-cli: %s is not the network module of this velomar-cli\n", path.c_str());
        std::exit(EXIT_FAILED);
    }
    return *loaded;
}

} // namespace network
