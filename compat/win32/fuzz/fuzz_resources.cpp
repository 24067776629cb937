// Fuzzes the readers of a module on disk: its resource table (found,
// loaded and sized, string tables read) and the type library it carries or
// is. The first byte chooses what the rest is: odd, a whole file (a module,
// or a type library's text); even, a resource table, placed in the section
// of an otherwise well-formed module. Whatever the file holds, a found
// resource lies inside the file and a loaded type library answers for
// every type and member it lists.
#include <windows.h>

#include <oaidl.h>
#include <oleauto.h>

#include "resource_module.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void readResources(HMODULE module) {
    LPCWSTR types[] = {RT_STRING, RT_HTML, RT_GROUP_ICON, L"TYPELIB", L"XML", L"#23"};
    LPCWSTR names[] = {MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(2), L"MAIN", L"#1", L"ABOUT.HTML"};
    for (LPCWSTR type : types) {
        for (LPCWSTR name : names) {
            for (int language : {-1, 0, 1031, 1033}) {
                HRSRC found = language < 0 ? FindResourceW(module, name, type)
                                           : FindResourceExW(module, type, name, WORD(language));
                if (!found)
                    continue;
                const auto* data = static_cast<const unsigned char*>(
                    LockResource(LoadResource(module, found)));
                const DWORD size = SizeofResource(module, found);
                if (!data)
                    std::abort();
                volatile unsigned char sum = 0;
                for (DWORD i = 0; i < size; ++i)
                    sum = sum + data[i];
            }
        }
    }
    WCHAR text[64];
    for (UINT id : {0u, 1u, 15u, 16u, 17u, 100u, 1000u}) {
        const int length = LoadStringW(module, id, text, 64);
        if (length < 0 || length > 63 || text[length] != L'\0')
            std::abort();
    }
}

void readTypeLibrary(const std::string& path) {
    std::wstring wide(path.begin(), path.end());
    ITypeLib* library = nullptr;
    if (LoadTypeLibEx(wide.c_str(), REGKIND_NONE, &library) != S_OK)
        return;
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (library->GetTypeInfo(i, &info) != S_OK || !info)
            std::abort();
        TYPEATTR* attributes = nullptr;
        if (info->GetTypeAttr(&attributes) != S_OK || !attributes)
            std::abort();
        for (WORD f = 0; f < attributes->cFuncs; ++f) {
            FUNCDESC* function = nullptr;
            if (info->GetFuncDesc(f, &function) != S_OK || !function)
                std::abort();
            BSTR names[8] = {};
            UINT got = 0;
            info->GetNames(function->memid, names, 8, &got);
            for (UINT n = 0; n < got; ++n)
                SysFreeString(names[n]);
            info->ReleaseFuncDesc(function);
        }
        info->ReleaseTypeAttr(attributes);
        info->Release();
    }
    library->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string file = (data[0] & 1) ? rest : fuzzmodule::moduleWithSection(rest);
    static const std::string path = fuzzmodule::scratchPath("module.dll");
    fuzzmodule::writeFile(path, file);
    std::wstring wide(path.begin(), path.end());
    if (HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        readResources(module);
        FreeLibrary(module);
    }
    readTypeLibrary(path);
    return 0;
}
