// The host side of ASIO driver modules: the list of drivers entered in the registry store
// (HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<name> with "CLSID", the class's InprocServer32 module)
// and the loading of a driver object from its module.
#pragma once

#include "platform/asio/Asio.h"
#include "platform/asio/Registry.h"

#include <memory>
#include <string>
#include <vector>

namespace dorvik::asio
{

struct DriverEntry
{
    std::string name;        // subkey of SOFTWARE\ASIO
    std::string description; // its "Description" (the name when missing)
    CLSID clsid{};
    std::string modulePath; // default value of CLSID\{...}\InprocServer32, as stored
};

// Drivers whose entry names a valid class ID with a module path, in name order.
std::vector<DriverEntry> listDrivers(const registry::Store& store);

// A loaded driver module (dlopen). Its reference is dropped on destruction when its
// DllCanUnloadNow reports S_OK; the module itself stays mapped (RTLD_NODELETE).
class DriverModule
{
public:
    // Nothing when the module cannot be loaded or lacks DllGetClassObject; error names why.
    static std::shared_ptr<DriverModule> load(const std::string& path, std::string& error);
    ~DriverModule();

    // Creates a driver object as hosts do: DllGetClassObject for IClassFactory, then
    // CreateInstance with the class ID as the interface ID. Null on failure (error set).
    IASIO* createDriver(const CLSID& clsid, std::string& error);

    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

private:
    DriverModule() = default;
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
};

// A driver object together with the module that must outlive it.
struct DriverInstance
{
    std::shared_ptr<DriverModule> module;
    IASIO* driver = nullptr;

    DriverInstance() = default;
    DriverInstance(std::shared_ptr<DriverModule> m, IASIO* d) : module(std::move(m)), driver(d) {}
    DriverInstance(DriverInstance&& o) noexcept : module(std::move(o.module)), driver(o.driver) { o.driver = nullptr; }
    DriverInstance& operator=(DriverInstance&& o) noexcept;
    ~DriverInstance() { reset(); }
    void reset(); // releases the object, then the module
};

// Finds the driver by name in the store, loads its module and creates its object.
DriverInstance openDriver(const registry::Store& store, const std::string& name, std::string& error);

} // namespace dorvik::asio
