// Objects kept in files: IPersist and IPersistFile (what <objidl.h> declares
// of them).
#pragma once

#include <win32/com.h>

#ifndef STGM_READ
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#endif

struct IPersist : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};
OSTWICK_COM_UUID(IPersist, "0000010C-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersist = __uuidof(IPersist);

struct IPersistFile : IPersist {
    // S_OK when the object changed since it was last saved, else S_FALSE.
    virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
    // Reads the object from the file (`dwMode` an STGM_ access mode).
    virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    // Writes the object to the file; null writes to the file it was loaded
    // from or last saved to with fRemember.
    virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR pszFileName) = 0;
    // The current file (CoTaskMemAlloc'd), or S_FALSE with null when none.
    virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) = 0;
};
OSTWICK_COM_UUID(IPersistFile, "0000010B-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersistFile = __uuidof(IPersistFile);
