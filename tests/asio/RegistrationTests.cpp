/*
 * Tests the file-backed registry store, the COM entry points of the ASIO driver and the
 * registration exports of the built module. The tests that write to a store do so under a
 * temporary folder, away from the user's registry. The ComTest cases call the entry points linked
 * into the test program and run the driver against the fake PortAudio. The RegistrationTest cases
 * load a copy of the module, point DORVIK_REGISTRY at a folder of their own and read back with a
 * Store what was written there.
 */
#include "platform/asio/AsioDrivers.h"
#include "tests/asio/DriverTestSupport.h"
#include "tests/asio/TempFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>

using namespace asiotest;
using dorvik::registry::Hive;
using dorvik::registry::Store;
namespace fs = std::filesystem;

namespace
{

// Well formed, but neither a class nor an interface that the module knows, so it tests refusal by
// lookup and not by parsing.
constexpr IID kOtherId = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

const std::string kClassKey = "CLSID\\" + dorvik::com::guidToString(CLSID_dorvikan_ASIO);
const std::string kServerKey = kClassKey + "\\InprocServer32";
const std::string kDriverKey = "SOFTWARE\\ASIO\\dorvikan";

} // namespace

// DORVIK_REGISTRY is used as it stands, while XDG_CONFIG_HOME gets dorvik/registry appended. HOME
// is the last choice and gets .config in between. Each case sets or clears both of the first two
// variables, so the result does not depend on the environment the test is run from.
TEST(RegistryStore, RootFollowsTheEnvironment)
{
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv a("DORVIK_REGISTRY", "/tmp/reg");
        ScopedEnv b("XDG_CONFIG_HOME", "/tmp/xdg");
        EXPECT_EQ(dorvik::registry::defaultRoot(), fs::path("/tmp/reg"));
    }
    {
        ScopedEnv a("DORVIK_REGISTRY", nullptr);
        ScopedEnv b("XDG_CONFIG_HOME", "/tmp/xdg");
        EXPECT_EQ(dorvik::registry::defaultRoot(), fs::path("/tmp/xdg/dorvik/registry"));
    }
    ScopedEnv a("DORVIK_REGISTRY", "");
    ScopedEnv b("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(dorvik::registry::defaultRoot(), fs::path("/home/someone/.config/dorvik/registry"));
}

TEST(RegistryStore, KeysAreFoldersAndValuesAreFiles)
{
    // The store sits one level down, so a key path that escaped it would land in our own folder.
    TempFolder temp;
    const fs::path root = temp.path() / "store";
    fs::create_directory(root);
    Store store(root);
    EXPECT_FALSE(store.keyExists(Hive::LocalMachine, "SOFTWARE\\ASIO"));
    ASSERT_TRUE(store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", "CLSID", "{id}"));
    ASSERT_TRUE(store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", "", "default"));
    ASSERT_TRUE(store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", "CLSID", "{other}"));
    EXPECT_TRUE(fs::is_regular_file(root / "HKEY_LOCAL_MACHINE/SOFTWARE/ASIO/x/CLSID"));
    EXPECT_EQ(store.getValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", "CLSID"), "{other}");
    EXPECT_EQ(store.getValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", ""), "default");
    EXPECT_EQ(store.getValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\x", "none"), std::nullopt);
    EXPECT_EQ(store.getValue(Hive::ClassesRoot, "SOFTWARE\\ASIO\\x", "CLSID"), std::nullopt);
    // No temporary file is left beside the values.
    int files = 0;
    for (const auto& e : fs::directory_iterator(root / "HKEY_LOCAL_MACHINE/SOFTWARE/ASIO/x"))
    {
        files += e.is_regular_file() ? 1 : 0;
        // A value name may not begin with a dot (.v is refused below), so such a file could only
        // be a leftover of a write.
        EXPECT_NE(e.path().filename().string()[0], '.');
    }
    EXPECT_EQ(files, 2);

    ASSERT_TRUE(store.createKey(Hive::LocalMachine, "SOFTWARE\\ASIO\\b\\deep"));
    // The list is expected in name order: b comes first although x was created earlier.
    EXPECT_EQ(store.subKeys(Hive::LocalMachine, "SOFTWARE\\ASIO"), (std::vector<std::string>{"b", "x"}));
    EXPECT_TRUE(store.deleteTree(Hive::LocalMachine, "SOFTWARE\\ASIO\\b"));
    EXPECT_FALSE(store.keyExists(Hive::LocalMachine, "SOFTWARE\\ASIO\\b\\deep"));
    EXPECT_TRUE(store.deleteTree(Hive::LocalMachine, "SOFTWARE\\ASIO\\missing"));

    // Key paths cannot leave the store.
    for (const char* bad : {"..\\x", "a\\..\\..\\x", "a/b", "", "a\\\\b", ".hidden", "a\\"})
    {
        EXPECT_FALSE(store.setValue(Hive::LocalMachine, bad, "v", "1")) << bad;
        EXPECT_FALSE(store.createKey(Hive::LocalMachine, bad)) << bad;
        EXPECT_FALSE(store.deleteTree(Hive::LocalMachine, bad)) << bad;
    }
    for (const char* bad : {"../v", "@", ".v", "a/b"})
        EXPECT_FALSE(store.setValue(Hive::LocalMachine, "k", bad, "1")) << bad;
    EXPECT_FALSE(fs::exists(temp.path() / "x"));
}

// Of the three entries only good is complete. badid has a CLSID that cannot be parsed, and
// nomodule has a valid one for which no InprocServer32 key exists; both are left out without
// spoiling the list.
TEST(RegistryStore, ListsDriversWithAClassAndAModule)
{
    TempFolder temp;
    Store store(temp.path());
    const std::string id = dorvik::com::guidToString(CLSID_dorvikan_ASIO);
    store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\good", "CLSID", id);
    store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\good", "Description", "Good one");
    store.setValue(Hive::ClassesRoot, "CLSID\\" + id + "\\InprocServer32", "", "/opt/Drivers/Good.so");
    store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\badid", "CLSID", "{not a guid}");
    store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\nomodule", "CLSID", dorvik::com::guidToString(kOtherId));
    const auto drivers = dorvik::asio::listDrivers(store);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].name, "good");
    EXPECT_EQ(drivers[0].description, "Good one");
    EXPECT_EQ(drivers[0].clsid, CLSID_dorvikan_ASIO);
    EXPECT_EQ(drivers[0].modulePath, "/opt/Drivers/Good.so");

    EXPECT_EQ(dorvik::com::guidFromString(id), CLSID_dorvikan_ASIO);
    // Letter case does not matter in the text form, but the braces do, as the next check shows.
    EXPECT_EQ(dorvik::com::guidFromString("{5f0d2c7a-93b4-4e8d-a1c6-2b7e94d0f356}"), CLSID_dorvikan_ASIO);
    EXPECT_EQ(dorvik::com::guidFromString("5F0D2C7A-93B4-4E8D-A1C6-2B7E94D0F356"), std::nullopt);
}

class ComTest : public ::testing::Test
{
protected:
    // Starts each test with the fake's counters at zero, which the terminateCalls checks rely on.
    void SetUp() override { fakepa::reset({{"Dorvikan 1A2B", paJACK, 84, 0}}); }
};

TEST_F(ComTest, ClassObjectAnswersOnlyItsClassAndFactoryInterfaces)
{
    // The last row shows that the class id, although the driver answers to it as an interface id,
    // is no interface of the factory.
    const struct
    {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_dorvikan_ASIO, &IID_IClassFactory, S_OK},
        {&CLSID_dorvikan_ASIO, &IID_IUnknown, S_OK},
        {&kOtherId, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_dorvikan_ASIO, &kOtherId, E_NOINTERFACE},
        {&CLSID_dorvikan_ASIO, &CLSID_dorvikan_ASIO, E_NOINTERFACE},
    };
    for (const auto& c : cases)
    {
        // Not null at first, so that a refusal that leaves the pointer untouched fails the check
        // below.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &object), c.expected);
        if (c.expected == S_OK)
            static_cast<IUnknown*>(object)->Release();
        else
            EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(DllGetClassObject(CLSID_dorvikan_ASIO, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComTest, DriverObjectInterfacesAndUnloadRules)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_dorvikan_ASIO, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE); // a factory is alive

    void* object = nullptr;
    // The factory serves as a non-null outer object. Aggregation is refused because the caller
    // asks for something other than IUnknown; AggregatedDriverDelegatesToItsOwner shows the
    // accepted form.
    EXPECT_EQ(factory->CreateInstance(factory, CLSID_dorvikan_ASIO, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);

    IASIO* driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_dorvikan_ASIO, reinterpret_cast<void**>(&driver)), S_OK);
    // Released before the next unload check, so that S_FALSE there is due to the driver alone.
    factory->Release();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(driver->getDriverVersion(), 1);

    void* unknown = nullptr;
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, &unknown), S_OK);
    void* again = nullptr;
    EXPECT_EQ(driver->QueryInterface(CLSID_dorvikan_ASIO, &again), S_OK);
    EXPECT_EQ(again, driver);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // The driver began with one reference and the two successful queries added two, while the
    // failed ones added none: 3 in all, so the releases answer 2, 1 and 0.
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 2u);
    EXPECT_EQ(driver->Release(), 1u);
    EXPECT_EQ(fakepa::terminateCalls(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(fakepa::terminateCalls(), 1);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // Server locks keep the module too.
    ASSERT_EQ(DllGetClassObject(CLSID_dorvikan_ASIO, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The lock belongs to the module and not to the factory: it outlives this factory, and another
    // one can take it back.
    factory->LockServer(1);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ASSERT_EQ(DllGetClassObject(CLSID_dorvikan_ASIO, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->LockServer(0);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// An aggregating outer object receives the driver's IUnknown-delegated calls.
TEST_F(ComTest, AggregatedDriverDelegatesToItsOwner)
{
    // Lives on the stack and only counts, so Release must not delete. The count starts at 1 for
    // the test's own reference.
    struct Outer final : IUnknown
    {
        HRESULT QueryInterface(REFIID, void** o) override { return *o = nullptr, E_NOINTERFACE; }
        ULONG AddRef() override { return static_cast<ULONG>(++count); }
        ULONG Release() override { return static_cast<ULONG>(--count); }
        int count = 1;
    } outer;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_dorvikan_ASIO, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* inner = nullptr;
    // With an outer object the caller must ask for IUnknown. The pointer received is the driver's
    // own IUnknown with a count of its own, through which the owner controls its lifetime.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    factory->Release();
    IASIO* driver = nullptr;
    ASSERT_EQ(inner->QueryInterface(CLSID_dorvikan_ASIO, reinterpret_cast<void**>(&driver)), S_OK);
    EXPECT_EQ(outer.count, 2); // the interface's reference went to the owner
    driver->Release();
    EXPECT_EQ(outer.count, 1);
    // The driver's own count was not touched by the query, so this one release ends it.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Registration through the built module, loaded from a long, mixed-case path.
class RegistrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(temp.path().empty());
        // The two folder names have 200 and 194 characters, within the usual limit of 255 for one
        // name, and with the rest make a path of over 400. A path cut at 256 or changed in letter
        // case would show up in the registered value.
        folder = temp.path() / "Drivers" / std::string(200, 'D') / (std::string(190, 'x') + "Case");
        fs::create_directories(folder);
        modulePath = (folder / "Dorvikan-ASIO.so").string();
        fs::copy_file(DORVIK_ASIO_MODULE, modulePath);
        ASSERT_GT(modulePath.size(), 400u);
        // Kept mapped, as hosts keep driver modules (PortAudio's libjack cannot be unloaded).
        handle = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        registerServer = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<DllUnregisterServerFn>(::dlsym(handle, "DllUnregisterServer"));
        ASSERT_TRUE(registerServer && unregisterServer);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and the handle may then still be
        // null.
        if (handle != nullptr)
            ::dlclose(handle);
    }

    void expectRegistered()
    {
        Store store(registry);
        EXPECT_EQ(store.getValue(Hive::ClassesRoot, kClassKey, ""), "dorvikan");
        EXPECT_EQ(store.getValue(Hive::ClassesRoot, kServerKey, ""), modulePath);
        EXPECT_EQ(store.getValue(Hive::ClassesRoot, kServerKey, "ThreadingModel"), "Apartment");
        EXPECT_EQ(store.getValue(Hive::LocalMachine, kDriverKey, "CLSID"), "{5F0D2C7A-93B4-4E8D-A1C6-2B7E94D0F356}");
        EXPECT_EQ(store.getValue(Hive::LocalMachine, kDriverKey, "Description"), "dorvikan");
    }

    // The order of these members matters: registry is built from temp, and env from registry. On
    // destruction env goes before temp.
    TempFolder temp;
    fs::path registry = temp.path() / "registry";
    ScopedEnv env{"DORVIK_REGISTRY", registry.c_str()};
    fs::path folder;
    std::string modulePath;
    void* handle = nullptr;
    DllRegisterServerFn registerServer = nullptr;
    DllUnregisterServerFn unregisterServer = nullptr;
};

TEST_F(RegistrationTest, RegistersWithTheExactModulePathAndAgain)
{
    ASSERT_EQ(registerServer(), S_OK);
    expectRegistered();
    ASSERT_EQ(registerServer(), S_OK); // over its own entry
    expectRegistered();
}

TEST_F(RegistrationTest, ReplacesAClassEntryOfAnotherModuleAndKeepsItsOwn)
{
    Store store(registry);
    // Another module holds the class here. The Stale keys tell whether the old entries are removed
    // whole or merely overwritten.
    store.setValue(Hive::ClassesRoot, kServerKey, "", "/elsewhere/dorvikan-asio.so");
    store.setValue(Hive::ClassesRoot, kClassKey + "\\Stale", "", "x");
    store.setValue(Hive::LocalMachine, kDriverKey + "\\Stale", "", "x");
    ASSERT_EQ(registerServer(), S_OK);
    expectRegistered();
    EXPECT_FALSE(store.keyExists(Hive::ClassesRoot, kClassKey + "\\Stale"));
    EXPECT_FALSE(store.keyExists(Hive::LocalMachine, kDriverKey + "\\Stale"));

    // Its own class entry is left as it is.
    store.setValue(Hive::ClassesRoot, kClassKey + "\\Mark", "", "x");
    ASSERT_EQ(registerServer(), S_OK);
    // InprocServer32 now names this module, so the class key is not deleted first and Mark
    // survives.
    EXPECT_TRUE(store.keyExists(Hive::ClassesRoot, kClassKey + "\\Mark"));
}

TEST_F(RegistrationTest, UnregistersAndSucceedsWhenNothingIsThere)
{
    EXPECT_EQ(unregisterServer(), S_OK); // no SOFTWARE\ASIO at all
    ASSERT_EQ(registerServer(), S_OK);
    Store store(registry);
    store.setValue(Hive::LocalMachine, "SOFTWARE\\ASIO\\other", "CLSID", "{x}");
    EXPECT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(store.keyExists(Hive::ClassesRoot, kClassKey));
    EXPECT_FALSE(store.keyExists(Hive::LocalMachine, kDriverKey));
    EXPECT_TRUE(store.keyExists(Hive::LocalMachine, "SOFTWARE\\ASIO\\other"));
    // Unlike at the first call, SOFTWARE\ASIO exists now, but the driver's key does not.
    EXPECT_EQ(unregisterServer(), S_OK);
}

TEST_F(RegistrationTest, FailsWhenTheStoreCannotBeWritten)
{
    // A regular file at the root path makes creating folders below it fail, also for a user whom
    // permission bits would not stop.
    std::ofstream(registry.string()) << "a file, not a folder";
    EXPECT_EQ(registerServer(), -1);
}

TEST_F(RegistrationTest, RegsvrProgramCallsTheExports)
{
    const std::string quoted = "'" + modulePath + "'";
    // The program loads the module in a process of its own and finds the store through the
    // inherited DORVIK_REGISTRY. The quotes keep the shell from splitting the path.
    ASSERT_EQ(std::system((std::string(DORVIK_REGSVR) + " " + quoted + " > /dev/null").c_str()), 0);
    expectRegistered();
    ASSERT_EQ(std::system((std::string(DORVIK_REGSVR) + " -u " + quoted + " > /dev/null").c_str()), 0);
    EXPECT_FALSE(Store(registry).keyExists(Hive::LocalMachine, kDriverKey));
    EXPECT_NE(std::system((std::string(DORVIK_REGSVR) + " /nonexistent.so 2> /dev/null").c_str()), 0);
}
