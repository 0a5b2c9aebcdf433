// The module's COM entry points and its registration in the registry store.
#include "asio/Registration.h"
#include "asio/DorvikanAsio.h"
#include "platform/asio/Registry.h"

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>

namespace
{

// Lets a COM host load, register and unregister the driver. The exported functions at the end are
// thin wrappers: the two registration calls open a store, run the matching routine and turn its
// integer code into an HRESULT, while class requests are answered from this table. Both routines
// find the module's own path first and then work on two places, the class entry under ClassesRoot
// and the ASIO entry under LocalMachine, stopping at the first step that fails.
const CFactoryTemplate kTemplates[] = {
    {"dorvikan_ASIO", &CLSID_dorvikan_ASIO, &createDriverInstance},
};

using dorvik::registry::Hive;

// No static objects with heap memory: the module may be unloaded.
constexpr const char* kAsioKey = "SOFTWARE\\ASIO";
constexpr const char* kDriverKey = "SOFTWARE\\ASIO\\dorvikan";

// An address inside this module (bound locally, whatever the process exports).
void moduleAnchor() {}

// Full path of this module, as the loader names it (made absolute, otherwise unchanged).
int modulePath(std::string& path)
{
    Dl_info info{};
    // dladdr returns 0 on failure, the reverse of the usual convention. It looks up the object
    // containing moduleAnchor, so the result is this module and not the host program.
    if (::dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) == 0 || info.dli_fname == nullptr)
        return -101;
    path = info.dli_fname;
    if (path.empty())
        return -102;
    std::error_code ec;
    // The error_code overload does not throw; if it fails, the loader's name is kept as it is.
    const auto absolute = std::filesystem::absolute(path, ec);
    if (!ec)
        path = absolute.string();
    return 0;
}

// The format must hold exactly one int conversion, since code is the only argument passed with it.
void showFailure(const char* format, int code, const char* title)
{
    std::fprintf(stderr, "%s: ", title);
    std::fprintf(stderr, format, code);
    std::fprintf(stderr, "\n");
}

} // namespace

namespace dorvik::asio
{

int registerDriver(registry::Store& store, const CLSID& clsid)
{
    std::string path;
    if (const int r = modulePath(path); r != 0)
        return r;
    const std::string id = com::guidToString(clsid);
    // The braced text form has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all; any
    // other length would give a wrong key name.
    if (id.size() != 38)
        return -103;

    const std::string classKey = "CLSID\\" + id;
    const std::string serverKey = classKey + "\\InprocServer32";
    bool writeClass = true;
    // An entry that already names this module is left untouched. One with another path is deleted
    // whole, so that none of its old values survive beside the new ones.
    if (store.keyExists(Hive::ClassesRoot, classKey))
    {
        // Paths are compared exactly: Linux paths are case-sensitive.
        if (store.getValue(Hive::ClassesRoot, serverKey, "") == path)
            writeClass = false;
        else if (!store.deleteTree(Hive::ClassesRoot, classKey))
            return -104;
    }
    if (writeClass && !(store.setValue(Hive::ClassesRoot, classKey, "", "dorvikan") &&
                        store.setValue(Hive::ClassesRoot, serverKey, "", path) &&
                        store.setValue(Hive::ClassesRoot, serverKey, "ThreadingModel", "Apartment")))
        return -105;

    int result = 0;
    if (!store.createKey(Hive::LocalMachine, kAsioKey))
        return -106;
    if (store.keyExists(Hive::LocalMachine, kDriverKey))
    {
        if (!store.deleteTree(Hive::LocalMachine, kDriverKey))
            return -107;
        // Replacing an entry is reported as 1, which DllRegisterServer counts as success.
        result = 1;
    }
    if (!(store.setValue(Hive::LocalMachine, kDriverKey, "CLSID", id) &&
          store.setValue(Hive::LocalMachine, kDriverKey, "Description", "dorvikan")))
        return -108;
    return result;
}

int unregisterDriver(registry::Store& store, const CLSID& clsid)
{
    std::string path;
    if (const int r = modulePath(path); r != 0)
        return r;
    const std::string id = com::guidToString(clsid);
    if (id.size() != 38)
        return -103;
    const std::string classKey = "CLSID\\" + id;
    if (store.keyExists(Hive::ClassesRoot, classKey) && !store.deleteTree(Hive::ClassesRoot, classKey))
        return -104;
    if (!store.keyExists(Hive::LocalMachine, kAsioKey) || !store.keyExists(Hive::LocalMachine, kDriverKey))
        return 0;
    // Only the driver's own subkey goes; the parent ASIO key stays, as other drivers may have
    // entries there.
    return store.deleteTree(Hive::LocalMachine, kDriverKey) ? 0 : -107;
}

} // namespace dorvik::asio

extern "C"
{
    HRESULT DllRegisterServer()
    {
        dorvik::registry::Store store;
        const int r = dorvik::asio::registerDriver(store, CLSID_dorvikan_ASIO);
        // 1: an existing entry was replaced; every entry has been written, so that is success.
        if (r == 0 || r == 1)
            return S_OK;
        showFailure("Register Server failed ! (%d)", r, "Dorvikan ASIO driver");
        // As an HRESULT, -1 has the sign bit set, so FAILED() holds for it.
        return -1;
    }

    HRESULT DllUnregisterServer()
    {
        dorvik::registry::Store store;
        const int r = dorvik::asio::unregisterDriver(store, CLSID_dorvikan_ASIO);
        if (r == 0)
            return S_OK;
        showFailure("Unregister Server failed ! (%d)", r, "Dorvikan ASIO Driver");
        return -1;
    }

    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
    {
        // The 1 is the number of entries in kTemplates and must grow with the table.
        return dorvik::com::getClassObject(kTemplates, 1, clsid, iid, object);
    }

    HRESULT DllCanUnloadNow()
    {
        return dorvik::com::canUnloadNow();
    }

} // extern "C"
