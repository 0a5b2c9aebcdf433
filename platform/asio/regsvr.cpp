// dorvik-regsvr: registers (or with -u unregisters) an in-process server module by calling
// its DllRegisterServer (DllUnregisterServer) export.
#include "platform/asio/Com.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

// Exit status: 0 when the export succeeded, 2 for a bad command line, 1 when the module cannot be
// loaded, lacks the export or its call fails.
int main(int argc, char** argv)
{
    bool unregister = false;
    const char* module = nullptr;
    // A second module path clears module and ends the loop, so "a.so b.so" gets the usage text
    // instead of registering one of the two.
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "-u") == 0)
            unregister = true;
        else if (module == nullptr)
            module = argv[i];
        else
            module = nullptr, i = argc;
    }
    if (module == nullptr)
    {
        std::fprintf(stderr, "usage: dorvik-regsvr [-u] <module.so>\n");
        return 2;
    }
    // RTLD_NOW resolves every undefined function here, so an incomplete module fails with a
    // dlerror text, not in the middle of registering.
    void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::fprintf(stderr, "dorvik-regsvr: %s\n", ::dlerror());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, entry));
    if (fn == nullptr)
    {
        std::fprintf(stderr, "dorvik-regsvr: %s has no %s\n", module, entry);
        return 1;
    }
    // The module stays loaded until the process ends.
    const HRESULT hr = fn();
    // FAILED tests for negative codes, so S_FALSE also counts as success.
    if (FAILED(hr))
    {
        std::fprintf(stderr, "dorvik-regsvr: %s failed (0x%08X)\n", entry, static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s succeeded for %s\n", entry, module);
    return 0;
}
