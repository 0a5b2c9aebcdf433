/*
 * Supplies the reference counting, aggregation and class factory that a driver module is built on.
 * getClassObject finds a class in the template table and hands out a factory, whose CreateInstance
 * calls the entry's create function and queries the new object for the wanted interface. Live
 * objects and server locks are counted in two module-wide atomics, which canUnloadNow reads.
 * Objects start at count 0 but factories at 1, so the first AddRef is needed for objects only.
 */
#include "platform/asio/ComBase.h"

#include <new>

std::atomic<long> CBaseObject::objectCount{0};
std::atomic<long> CClassFactory::lockCount{0};

// Stores the pointer, not a copy, so the text must outlive the object, as a string literal does.
CBaseObject::CBaseObject(const char* n) : name(n)
{
    objectCount.fetch_add(1);
}

CBaseObject::~CBaseObject()
{
    objectCount.fetch_sub(1);
}

// The outer object is stored without AddRef: it owns this one, and a counted reference back would
// form a cycle that keeps both alive.
CUnknown::CUnknown(const char* n, IUnknown* outer, HRESULT*)
    : CBaseObject(n),
      face(*this),
      owner(outer != nullptr ? outer : &face)
{}

HRESULT CUnknown::GetInterface(IUnknown* unknown, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = unknown;
    unknown->AddRef();
    return S_OK;
}

// The reference is taken on this object's own count because face releases on that count too;
// counting on the owner would not balance under aggregation.
HRESULT CUnknown::GetNonDelegatingInterface(void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = &face;
    NonDelegatingAddRef();
    return S_OK;
}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown)
        return GetNonDelegatingInterface(object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(refCount.fetch_add(1) + 1);
}

ULONG CUnknown::NonDelegatingRelease()
{
    // fetch_sub returns the previous value, so when two threads release a count of 2, one gets 1
    // and the other 0, and only the latter deletes.
    const long left = refCount.fetch_sub(1) - 1;
    if (left == 0)
    {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

// As a CBaseObject, a factory still held also keeps canUnloadNow at S_FALSE. The table entry is
// kept by pointer and must outlive the factory.
CClassFactory::CClassFactory(const CFactoryTemplate* e) : CBaseObject("CClassFactory"), entry(e) {}

HRESULT CClassFactory::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory)
    {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef()
{
    return static_cast<ULONG>(refCount.fetch_add(1) + 1);
}

ULONG CClassFactory::Release()
{
    const long left = refCount.fetch_sub(1) - 1;
    if (left == 0)
    {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    // An aggregating outer object may only ask for the inner IUnknown.
    if (outer != nullptr && iid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;

    HRESULT result = S_OK;
    IUnknown* created = entry->create(outer, &result);
    if (created == nullptr)
        return FAILED(result) ? result : E_OUTOFMEMORY;
    if (FAILED(result))
    {
        // The object is still at count 0. Raising it to 1 and dropping it again makes it delete
        // itself, as IUnknown offers no public destructor.
        created->AddRef();
        created->Release();
        return result;
    }
    // This temporary reference keeps the object alive during the query. On success the count goes
    // 1, 2, 1 and the caller holds the last one; on failure Release takes it to 0 and destroys the
    // object.
    created->AddRef();
    result = created->QueryInterface(iid, object);
    created->Release();
    return result;
}

// The count is shared by all factories of the module, not kept per factory.
HRESULT CClassFactory::LockServer(BOOL lock)
{
    if (lock)
        lockCount.fetch_add(1);
    else
        lockCount.fetch_sub(1);
    return S_OK;
}

namespace dorvik::com
{

HRESULT getClassObject(const CFactoryTemplate* table, int count, REFCLSID clsid, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory)
        return E_NOINTERFACE;
    for (int i = 0; i < count; ++i)
    {
        if (!table[i].IsClassID(clsid))
            continue;
        // The new factory's initial count of 1 becomes the caller's reference, so no AddRef
        // follows.
        auto* factory = new (std::nothrow) CClassFactory(&table[i]);
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT canUnloadNow()
{
    return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}

} // namespace dorvik::com
