// Exports of the driver module (C linkage) and the registration routines behind them.
#pragma once

#include "platform/asio/Com.h"
#include "platform/asio/Registry.h"

extern "C"
{
    HRESULT DllRegisterServer();
    HRESULT DllUnregisterServer();
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT DllCanUnloadNow();
}

namespace dorvik::asio
{
// Writes the class entry (CLSID\{id}, InprocServer32 = this module's path, "Apartment") and
// the ASIO entry SOFTWARE\ASIO\dorvikan ("CLSID", "Description"). Returns 0, 1 after
// replacing an existing ASIO entry, -101/-102 when the module path is unknown, -103 for the
// class ID text, -104..-108 when the store cannot be written.
int registerDriver(registry::Store& store, const CLSID& clsid);
// Deletes both entries; 0 also when they were not there.
int unregisterDriver(registry::Store& store, const CLSID& clsid);
} // namespace dorvik::asio
