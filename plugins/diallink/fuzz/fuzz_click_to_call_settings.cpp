// Fuzzes the click-to-call back end's registry settings with what other
// programs leave in the registry: Outlook's version registration, the
// install folders, and Internet Explorer's context-menu keys (any names,
// any values of any type and size). Office's person-menu values and the two
// menu entries are then written as at every start. Afterwards the person
// menu's four values must hold their data for a known Outlook version, and
// the menu keys must hold exactly one "Call" and one "Call with Edit" entry
// of ours, each with its page when the product's folder is known.
//
// The registry lives in memory in this program: the calls the settings make
// (open, create, query, set, enumerate, delete) are defined here with the
// registry's rules for lengths and ERROR_MORE_DATA and take precedence over
// the simulated machine's registry, so a run costs no database transaction.
#include "Click2CallLifecycleManager.h"
#include "ClickToCallIERegistryHelper.h"

#include <pellum/PluginModule.h>
#include <registrytest/MemoryKey.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using registrytest::MemoryKey;

// In-memory hives keyed by the predefined root handles; each input clears them and re-creates the
// three roots it uses, so no key survives from one run to the next.
std::map<HKEY, MemoryKey>& roots() {
    static std::map<HKEY, MemoryKey> hives;
    return hives;
}

// An open handle names its key by root and path, so a deleted key is
// simply not found any more.
struct Handle {
    // One of the roots() keys.
    HKEY root;
    // Key names below the root, with no empty parts.
    std::vector<std::wstring> path;
};
// Every Handle given out and not yet closed; a pointer not in this set counts as an unknown
// handle, and the fuzzer aborts if any entry remains after the settings run.
std::set<Handle*>& handles() {
    static std::set<Handle*> open;
    return open;
}

// Splits on backslashes and drops empty parts, so leading, trailing and doubled separators vanish;
// null or empty input gives no parts. The loop runs while start <= size so the last part is taken:
// for a\b (size 3), start 0 finds end 1 and takes a, start 2 finds nothing, clamps end to 3 and
// takes b, and start 4 ends the loop.
std::vector<std::wstring> parts(const wchar_t* path) {
    std::vector<std::wstring> out;
    std::wstring text = path ? path : L"";
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find(L'\\', start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The root and path of `key` (a root or an open handle) followed by
// `subKey`; false for an unknown handle.
bool resolve(HKEY key, const wchar_t* subKey, Handle* out) {
    // A root is recognised as a roots() key; anything else must be a pointer handed out by
    // openHandle, checked against handles() before it is dereferenced.
    if (roots().count(key)) {
        *out = {key, {}};
    } else {
        auto* handle = reinterpret_cast<Handle*>(key);
        if (!handles().count(handle))
            return false;
        *out = *handle;
    }
    for (std::wstring& part : parts(subKey))
        out->path.push_back(std::move(part));
    return true;
}

// Walks the path from the root: with create false the first missing part gives null, with create
// true missing keys are made along the way.
MemoryKey* find(const Handle& handle, bool create) {
    MemoryKey* key = &roots()[handle.root];
    for (const std::wstring& part : handle.path)
        if (!(key = key->child(part, create)))
            return nullptr;
    return key;
}

// Null for an unknown handle, and also for one whose key was deleted after it was opened, since a
// handle holds a path and not a key.
MemoryKey* keyOf(HKEY handle) {
    Handle where;
    return resolve(handle, nullptr, &where) ? find(where, false) : nullptr;
}

// Heap copy of the path, passed out as the HKEY itself; RegCloseKey frees it.
HKEY openHandle(const Handle& where) {
    auto* handle = new Handle(where);
    handles().insert(handle);
    return reinterpret_cast<HKEY>(handle);
}

} // namespace

extern "C" {

// A missing key gives ERROR_FILE_NOT_FOUND rather than being created; the result is cleared first,
// so it is null after any failure except a null result pointer.
LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    Handle where;
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!resolve(key, subKey, &where))
        return ERROR_INVALID_HANDLE;
    if (!find(where, false))
        return ERROR_FILE_NOT_FOUND;
    *result = openHandle(where);
    return ERROR_SUCCESS;
}

// Creates every missing key along the path and returns a handle whether or not the final key
// already existed.
LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM,
                               LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    Handle where;
    if (!result)
        return ERROR_INVALID_PARAMETER;
    if (!resolve(key, subKey, &where))
        return ERROR_INVALID_HANDLE;
    // Checked before the creating walk, which would otherwise make every key look existing.
    const bool existed = find(where, false) != nullptr;
    find(where, true);
    if (disposition)
        *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = openHandle(where);
    return ERROR_SUCCESS;
}

// Only handles from openHandle are accepted; a root or an already closed handle gives
// ERROR_INVALID_HANDLE and nothing is freed.
LSTATUS WINAPI RegCloseKey(HKEY key) {
    auto* handle = reinterpret_cast<Handle*>(key);
    if (!handles().erase(handle))
        return ERROR_INVALID_HANDLE;
    delete handle;
    return ERROR_SUCCESS;
}

// A null name reads the default value, stored under the empty name; the length and ERROR_MORE_DATA
// rules are those of MemoryKey::Value::read.
LSTATUS WINAPI RegQueryValueExW(HKEY handle, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD size) {
    MemoryKey* key = keyOf(handle);
    if (!key)
        return ERROR_INVALID_HANDLE;
    const MemoryKey::Value* value = key->value(name ? name : L"");
    return value ? value->read(type, data, size) : ERROR_FILE_NOT_FOUND;
}

// A null data pointer stores an empty value whatever size says; otherwise exactly size bytes are
// copied.
LSTATUS WINAPI RegSetValueExW(HKEY handle, LPCWSTR name, DWORD, DWORD type, const BYTE* data,
                              DWORD size) {
    MemoryKey* key = keyOf(handle);
    if (!key)
        return ERROR_INVALID_HANDLE;
    key->set(name ? name : L"", type,
             std::string(reinterpret_cast<const char*>(data), data ? size : 0));
    return ERROR_SUCCESS;
}

// Class, last-write time and reserved arguments are not filled in.
LSTATUS WINAPI RegEnumKeyExW(HKEY handle, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD,
                             LPWSTR, LPDWORD, LPFILETIME) {
    MemoryKey* key = keyOf(handle);
    return key ? key->enumKey(index, name, nameLength) : ERROR_INVALID_HANDLE;
}

// Only subkey and value counts and the longest subkey name, value name and data are reported; the
// other outputs are left as they were.
LSTATUS WINAPI RegQueryInfoKeyW(HKEY handle, LPWSTR, LPDWORD, LPDWORD, LPDWORD subKeys,
                                LPDWORD maxSubKeyLength, LPDWORD, LPDWORD values,
                                LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD,
                                LPFILETIME) {
    MemoryKey* key = keyOf(handle);
    if (!key)
        return ERROR_INVALID_HANDLE;
    key->info(subKeys, maxSubKeyLength, values, maxValueNameLength, maxValueLength);
    return ERROR_SUCCESS;
}

// Deleting a root itself is denied; otherwise the last part is removed from its parent with all
// below it, and handles open inside it stay listed but no longer find a key.
LSTATUS WINAPI RegDeleteTreeW(HKEY handle, LPCWSTR subKey) {
    Handle where;
    if (!resolve(handle, subKey, &where))
        return ERROR_INVALID_HANDLE;
    if (where.path.empty())
        return ERROR_ACCESS_DENIED;
    const std::wstring last = where.path.back();
    where.path.pop_back();
    MemoryKey* parent = find(where, false);
    MemoryKey* doomed = parent ? parent->child(last, false) : nullptr;
    return doomed && parent->remove(doomed) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

} // extern "C"

namespace {

// The registered version name lives in this key's default value.
const wchar_t kOutlookVersionKey[] = L"Outlook.Application\\CurVer";
// Two places the product's install folder may be read from; each run writes to one, picked by the
// input.
const wchar_t* const kProductKeys[] = {
    L"SOFTWARE\\Wow6432Node\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK",
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK"};
// Value types the input may pick when it writes raw bytes, REG_NONE included.
const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ, REG_NONE};

// Creates the key if needed, writes one value and closes the handle; an empty name writes the
// default value. Results are not checked, as these in-memory calls do not fail below one of the
// three roots.
void put(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
         const std::string& data) {
    HKEY key = nullptr;
    RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr);
    RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, type,
                   reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
    RegCloseKey(key);
}

// The text with its terminating null as raw bytes: two characters give (2 + 1) * sizeof(wchar_t)
// bytes, 6 where wchar_t is 2 bytes.
std::string wideBytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()),
                       (text.size() + 1) * sizeof(wchar_t));
}

// A value from the input: mostly a text, else any type and bytes.
void putFromInput(FuzzedDataProvider& input, HKEY root, const std::wstring& path,
                  const std::wstring& name, const std::wstring& usual) {
    // 0 leaves the value missing, 1 writes the usual text, 2 writes up to 300 input bytes widened
    // one character each, and 3 writes up to 600 raw bytes as any type from kTypes, so the length
    // may be odd and unterminated.
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return; // missing
    case 1:
        put(root, path, name, REG_SZ, wideBytes(usual));
        return;
    case 2: {
        // Input text may hold embedded nulls and any byte, giving readers REG_SZ data of the right
        // type but odd content.
        std::string text = input.ConsumeRandomLengthString(300);
        put(root, path, name, REG_SZ, wideBytes(std::wstring(text.begin(), text.end())));
        return;
    }
    default: {
        const DWORD type = input.PickValueInArray(kTypes);
        put(root, path, name, type, input.ConsumeRandomLengthString(600));
    }
    }
}

// The DWORD stored under name, or 0xFFFFFFFF when the key or value is missing, the type is not
// REG_DWORD or the size is not 4 bytes; none of the expected values is 0xFFFFFFFF, so any of these
// makes the check fail.
DWORD dwordAt(HKEY root, const std::wstring& path, const wchar_t* name) {
    HKEY key = nullptr;
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    LSTATUS read =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data ? data : 0xFFFFFFFF;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Clearing drops every key of the previous input; the three hives are then re-created empty so
    // handles to them resolve.
    roots().clear();
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        roots()[root];
    FuzzedDataProvider input(data, size);

    static const wchar_t* const versions[] = {L"Outlook.Application.12", L"Outlook.Application.14",
                                              L"Outlook.Application.15", L"Outlook.Application.11"};
    // Written when putFromInput takes its usual text; other choices leave the version missing or
    // malformed.
    const wchar_t* const version = input.PickValueInArray(versions);
    putFromInput(input, HKEY_CLASSES_ROOT, kOutlookVersionKey, L"", version);
    putFromInput(input, HKEY_LOCAL_MACHINE, kClickToCallInstallKey, L"InstallDir", L"C:\\C2C");
    const wchar_t* const productKey = input.PickValueInArray(kProductKeys);
    putFromInput(input, HKEY_LOCAL_MACHINE, productKey, L"InstallDir",
                 L"C:\\Program Files\\Ostwick");
    // Menu keys: ours, earlier languages' and foreign ones, with any values.
    for (int keys = input.ConsumeIntegralInRange(0, 6); keys > 0; --keys) {
        const std::string name = input.ConsumeRandomLengthString(300);
        const std::wstring path = kMenuExtKey + std::wstring(name.begin(), name.end());
        putFromInput(input, HKEY_CURRENT_USER, path, L"", L"C:\\old\\page.htm");
        for (const wchar_t* number : {L"KorvaneExtension", L"Contexts", L"Flags"}) {
            // Each of these values is either a REG_DWORD from 0 to 3 or whatever putFromInput
            // chooses.
            if (input.ConsumeBool()) {
                const DWORD value = input.ConsumeIntegralInRange<DWORD>(0, 3);
                put(HKEY_CURRENT_USER, path, number, REG_DWORD,
                    std::string(reinterpret_cast<const char*>(&value), sizeof value));
            } else {
                putFromInput(input, HKEY_CURRENT_USER, path, number, L"1");
            }
        }
    }

    // Whatever the registry holds, the reported major version must be 0 or one of the four
    // versions the input can register.
    const int major = Click2CallLifecycleManager::GetOutlookMajorVersion();
    if (major != 0 && major != 11 && major != 12 && major != 14 && major != 15)
        std::abort();
    // A null factory and host are enough, as only the two registry-writing methods are called.
    Click2CallLifecycleManager manager(nullptr, nullptr);
    manager.CreatePersonaMenuRegistrySettings();
    manager.CreateClick2CallIERegistrySettings();
    // Every handle the two methods opened must have been closed by now.
    if (!handles().empty())
        std::abort(); // a key left open

    // The person-menu values are checked only for version 12 or above; the path embeds the number,
    // so 14 gives Microsoft\Office\14.0\Common\PersonaMenu.
    if (major >= 12) {
        const std::wstring menu =
            L"Microsoft\\Office\\" + std::to_wstring(major) + L".0\\Common\\PersonaMenu";
        if (dwordAt(HKEY_CURRENT_USER, L"Software\\Policies\\" + menu, L"TagContact") != 0 ||
            dwordAt(HKEY_CURRENT_USER, L"Software\\" + menu, L"Enabled") != 1 ||
            dwordAt(HKEY_CURRENT_USER, L"Software\\" + menu, L"SetOnlineStatusLevel") != 2 ||
            dwordAt(HKEY_CURRENT_USER, L"Software\\" + menu, L"EnablePresence") != 2)
            std::abort();
    }
    // Without an install folder for the back end, the menu entries are not checked.
    if (readInstallDir(kClickToCallInstallKey).empty())
        return 0;
    ClickToCallIERegistryHelper helper(pellum::moduleHandle());
    // Counts entries by extensionKind: 1 is paired with kCallPage and 2 with kCallWithEditPage;
    // index 0 stays unused.
    int ours[3] = {};
    // Every menu key is read back, foreign ones included; only kinds 1 and 2 count, and each must
    // point at its kind's page when that path is known.
    for (const std::wstring& name : GetMenuExtensionKeyNames()) {
        const auto entry = ReadIEMenuExtension(kMenuExtKey + name);
        if (entry->extensionKind == 1 || entry->extensionKind == 2) {
            ++ours[entry->extensionKind];
            const std::wstring page = ClickToCallIERegistryHelper::GetIEPagePath(
                L"en", entry->extensionKind == 1 ? kCallPage : kCallWithEditPage);
            if (!page.empty() && entry->codeLocation != page)
                std::abort();
        }
    }
    // When the helper has a Call key name there must be exactly one kind-1 entry, with no leftover
    // duplicates and none missing; the same holds for kind 2.
    if (!helper.GetCallMenuKey().empty() && ours[1] != 1)
        std::abort();
    if (!helper.GetCallWithEditMenuKey().empty() && ours[2] != 1)
        std::abort();
    return 0;
}
