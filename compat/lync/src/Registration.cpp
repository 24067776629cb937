// Registration of the simulated client as UCOfficeIntegration's in-process
// server, and the state file named in its registry key.
#include "Simulator.h"

#include <cstdlib>
#include <dlfcn.h>

namespace lyncsim {

namespace {

std::wstring classKey() {
    OLECHAR text[40];
    StringFromGUID2(OCOM::CLSID_UCOfficeIntegration, text, 40);
    return std::wstring(L"CLSID\\") + text;
}

} // namespace

void loadRegisteredState() {
    static std::once_flag once;
    std::call_once(once, [] {
        {
            std::lock_guard lock(world().mutex);
            if (world().configured)
                return;
        }
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey().c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return;
        WCHAR path[1024] = {};
        DWORD type = 0, size = sizeof(path) - sizeof(WCHAR);
        const bool found =
            RegQueryValueExW(key, L"StateFile", nullptr, &type, reinterpret_cast<LPBYTE>(path),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ && path[0];
        RegCloseKey(key);
        if (found) {
            try {
                Control::LoadStateFile(path);
            } catch (const std::exception&) {
                // A broken file leaves the empty, running client.
            }
        }
    });
}

} // namespace lyncsim

namespace {

LONG setText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return rc;
}

} // namespace

// Registers this library under the class's key of the current user (as a
// per-user in-process server), with the state file from
// OSTWICK_LYNC_STATE_FILE when that is set.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname)
        return SELFREG_E_CLASS;
    std::wstring self;
    for (const char* p = info.dli_fname; *p; ++p)
        self += static_cast<unsigned char>(*p);
    const std::wstring key = L"Software\\Classes\\" + lyncsim::classKey();
    if (setText(HKEY_CURRENT_USER, key + L"\\InprocServer32", nullptr, self) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    if (const char* state = std::getenv("OSTWICK_LYNC_STATE_FILE")) {
        std::wstring path;
        for (const char* p = state; *p; ++p)
            path += static_cast<unsigned char>(*p);
        if (setText(HKEY_CURRENT_USER, key, L"StateFile", path) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
    }
    return S_OK;
}
