// The COM support kit of a driver module: CBaseObject (live-object count), CUnknown
// (aggregatable reference-counted object), CClassFactory (the class factory over the
// module's factory-template table).
#pragma once

#include "platform/asio/Com.h"

#include <atomic>

// The non-delegating IUnknown of an aggregatable object.
struct INonDelegatingUnknown
{
    virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Counts the live objects of the module.
class CBaseObject
{
public:
    explicit CBaseObject(const char* name);
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    virtual ~CBaseObject();

    static long ObjectsActive() { return objectCount.load(); }

private:
    static std::atomic<long> objectCount;
    const char* name;
};

// An object with a reference count and a delegating owner: the aggregating outer object
// when there is one, else its own non-delegating interface. Deletes itself at count zero.
class CUnknown : public INonDelegatingUnknown, public CBaseObject
{
public:
    CUnknown(const char* name, IUnknown* outer, HRESULT* result = nullptr);

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    IUnknown* GetOwner() const { return owner; }

protected:
    // Hands out an interface pointer with a reference.
    static HRESULT GetInterface(IUnknown* unknown, void** object);
    HRESULT GetNonDelegatingInterface(void** object);

private:
    // The IUnknown face of the non-delegating interface, used as owner without aggregation.
    struct NonDelegatingFace final : IUnknown
    {
        explicit NonDelegatingFace(CUnknown& o) : self(o) {}
        HRESULT QueryInterface(REFIID iid, void** object) override
        {
            return self.NonDelegatingQueryInterface(iid, object);
        }
        ULONG AddRef() override { return self.NonDelegatingAddRef(); }
        ULONG Release() override { return self.NonDelegatingRelease(); }
        CUnknown& self;
    };

    std::atomic<long> refCount{0};
    NonDelegatingFace face;
    IUnknown* owner;

public:
    // The IUnknown pointer of the non-delegating interface (what creation functions return).
    IUnknown* nonDelegatingUnknown() { return &face; }
};

// One class of the module.
struct CFactoryTemplate
{
    const char* name;
    const CLSID* clsid;
    // Creates an object (reference count 0) and returns its non-delegating IUnknown, or null.
    IUnknown* (*create)(IUnknown* outer, HRESULT* result);

    bool IsClassID(REFCLSID id) const { return *clsid == id; }
};

class CClassFactory final : public IClassFactory, public CBaseObject
{
public:
    explicit CClassFactory(const CFactoryTemplate* entry);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

    static bool IsLocked() { return lockCount.load() > 0; }

private:
    static std::atomic<long> lockCount;
    std::atomic<long> refCount{1};
    const CFactoryTemplate* entry;
};

// The module's generic entry points over its factory-template table.
namespace dorvik::com
{
// A new class factory (count 1) for IUnknown or IClassFactory of a class in the table.
HRESULT getClassObject(const CFactoryTemplate* table, int count, REFCLSID clsid, REFIID iid, void** object);
// S_FALSE while a server lock is held or an object of the module is alive, else S_OK.
HRESULT canUnloadNow();
} // namespace dorvik::com
