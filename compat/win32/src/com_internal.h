// What the COM implementation files share among themselves.
#pragma once

#include <win32/com_automation.h>
#include <win32/registry.h>

#include <optional>
#include <string>

namespace win32::com_internal {

// Consumes one pending failure of the BSTR allocation hook.
bool bstrAllocationShouldFail();

// Size of one element of a SAFEARRAY or VARIANT of type vt (0: unsupported).
ULONG elementSize(VARTYPE vt);

// The text value `name` (null: the default value) of the key root\path.
std::optional<std::wstring> registryText(HKEY root, const std::wstring& path,
                                         const wchar_t* name = nullptr);

// Whether the calling thread is in a single-threaded apartment.
bool inSingleThreadedApartment();
// Called as a thread leaves its single-threaded apartment: calls still
// queued for it are refused.
void leaveSingleThreadedApartment();
// Called as the last thread leaves the multithreaded apartment: waits (a
// few seconds at most) until the calls from other processes that run have
// been answered, gives back what other processes hold of the apartment's
// objects, and waits likewise for the calls and releases of them already
// taken from the connections: none reaches an object afterwards.
void awaitIncomingCalls();

// The class object of a class that the system serves in every process
// without a registration, as Windows registers its own (the shell link):
// true with its result in `result`, false when `clsid` is none of them.
bool systemClassObject(REFCLSID clsid, REFIID riid, void** ppv, HRESULT* result);

} // namespace win32::com_internal

namespace win32::rpc {
// The class object of another process of this user, when one offers the
// class; REGDB_E_CLASSNOTREG when none does.
HRESULT connectToClass(REFCLSID clsid, REFIID riid, void** ppv);
// Offers a class object registered for CLSCTX_LOCAL_SERVER to other
// processes, and withdraws it.
bool offerClass(DWORD cookie, REFCLSID clsid, IUnknown* object, DWORD flags);
void withdrawClass(DWORD cookie);
} // namespace win32::rpc
