/*
 * Turns driver entries of the registry store into live driver objects. openDriver searches the
 * list built by listDrivers, loads the matching module and has it create an object for the entry's
 * class ID. The returned DriverInstance holds the object and a shared reference to its module,
 * because the object's code lives in that module. Incomplete registry entries are skipped
 * silently, while a failure to open comes back as an empty instance with a message in error.
 */
#include "platform/asio/AsioDrivers.h"

#include <dlfcn.h>

namespace dorvik::asio
{

std::vector<DriverEntry> listDrivers(const registry::Store& store)
{
    using registry::Hive;
    std::vector<DriverEntry> drivers;
    for (const auto& name : store.subKeys(Hive::LocalMachine, "SOFTWARE\\ASIO"))
    {
        const std::string key = "SOFTWARE\\ASIO\\" + name;
        const auto clsidText = store.getValue(Hive::LocalMachine, key, "CLSID");
        if (!clsidText)
            continue;
        const auto clsid = com::guidFromString(*clsidText);
        if (!clsid)
            continue;
        // Formatting the parsed ID again gives upper-case digits, so a CLSID value written in
        // lower case still leads to the upper-case key name.
        const auto path =
            store.getValue(Hive::ClassesRoot, "CLSID\\" + com::guidToString(*clsid) + "\\InprocServer32", "");
        if (!path || path->empty())
            continue;
        DriverEntry entry;
        entry.name = name;
        entry.description = store.getValue(Hive::LocalMachine, key, "Description").value_or(name);
        entry.clsid = *clsid;
        entry.modulePath = *path;
        drivers.push_back(std::move(entry));
    }
    return drivers;
}

std::shared_ptr<DriverModule> DriverModule::load(const std::string& path, std::string& error)
{
    // RTLD_NODELETE: a module's dependencies (PortAudio, libjack) keep process-wide state and
    // threads that do not survive being unmapped, so unloading only drops the reference.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr)
    {
        // dlerror may return null, hence the fallback text.
        const char* e = ::dlerror();
        error = e != nullptr ? e : "cannot load " + path;
        return nullptr;
    }
    // The private constructor rules out make_shared. Once the handle is stored, the destructor
    // takes care of it, including on the error return below.
    std::shared_ptr<DriverModule> module(new DriverModule());
    module->handle = handle;
    module->getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    // This export is optional; without it the destructor closes the handle without asking.
    module->canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    if (module->getClassObject == nullptr)
    {
        error = path + " exports no DllGetClassObject";
        return nullptr;
    }
    return module;
}

// If the module answers anything but S_OK, the dlopen reference is kept for the rest of the
// process.
DriverModule::~DriverModule()
{
    if (handle != nullptr && (canUnloadNow == nullptr || canUnloadNow() == S_OK))
        ::dlclose(handle);
}

IASIO* DriverModule::createDriver(const CLSID& clsid, std::string& error)
{
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // A success code with a null pointer also counts as failure.
    if (FAILED(hr) || factory == nullptr)
    {
        error = "the driver module has no class factory for " + com::guidToString(clsid);
        return nullptr;
    }
    IASIO* driver = nullptr;
    // ASIO hosts ask for the class ID as the interface.
    hr = factory->CreateInstance(nullptr, clsid, reinterpret_cast<void**>(&driver));
    // The factory is no longer needed whether or not creation worked, so it is released before the
    // result is checked.
    factory->Release();
    if (FAILED(hr) || driver == nullptr)
    {
        error = "the driver object cannot be created";
        return nullptr;
    }
    // The caller receives the object's reference and must release it; openDriver passes that duty
    // to DriverInstance.
    return driver;
}

DriverInstance& DriverInstance::operator=(DriverInstance&& o) noexcept
{
    if (this != &o)
    {
        // The old object must go while its module is still referenced, so this comes before module
        // is overwritten.
        reset();
        module = std::move(o.module);
        driver = o.driver;
        // Without this, both instances would release the same object.
        o.driver = nullptr;
    }
    return *this;
}

// Both members end up empty, so a repeated call, such as the destructor's after an explicit reset,
// does nothing.
void DriverInstance::reset()
{
    if (driver != nullptr)
        driver->Release();
    driver = nullptr;
    module.reset();
}

DriverInstance openDriver(const registry::Store& store, const std::string& name, std::string& error)
{
    for (const auto& entry : listDrivers(store))
    {
        if (entry.name != name)
            continue;
        auto module = DriverModule::load(entry.modulePath, error);
        if (!module)
            return {};
        IASIO* driver = module->createDriver(entry.clsid, error);
        if (driver == nullptr)
            return {};
        return DriverInstance(std::move(module), driver);
    }
    error = "no ASIO driver named \"" + name + "\" is registered";
    return {};
}

} // namespace dorvik::asio
