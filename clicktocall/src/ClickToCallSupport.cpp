// The alive check, the satellite texts and the logging bridge.
#include "ClickToCallSupport.h"

#include <NemraExtensionProviderLib.h>

#include <objbase.h>

#include <mutex>
#include <utility>

namespace clicktocall {

namespace {

constexpr const char* kSemaphoreSource = "dependencies\\common\\Semaphore";

void semaphoreLog(long line, const char* text) {
    ClickToCallLog(4, kSemaphoreSource, line, "CheckSemaphore", text);
}

// The module-wide logger; set once, kept until the module's end.
std::mutex g_loggerLock;
IClickToCallLogger* g_logger = nullptr;

IClickToCallLogger* heldLogger() {
    std::lock_guard<std::mutex> lock(g_loggerLock);
    if (g_logger)
        g_logger->AddRef();
    return g_logger;
}

bool loggingSwitchedOn() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS status = RegQueryValueExW(key, kLoggingValue, nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value != 0;
}

std::wstring installDir() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    std::wstring text;
    if (RegQueryValueExW(key, L"INSTALLDIR", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, 0);
        if (RegQueryValueExW(key, L"INSTALLDIR", nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS)
            text = buffer.data();
    }
    RegCloseKey(key);
    return text;
}

std::wstring localeText(LCTYPE type) {
    wchar_t buffer[32] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 32) > 0 && buffer[0])
        return buffer;
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, type, buffer, 32) > 0)
        return buffer;
    return {};
}

bool readable(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

BSTR loadText(HMODULE module, UINT id) {
    wchar_t buffer[2047 + 1] = {};
    int n = LoadStringW(module, id, buffer, 2047);
    return n > 0 ? SysAllocStringLen(buffer, static_cast<UINT>(n)) : nullptr;
}

} // namespace

HRESULT CheckSemaphore() {
    semaphoreLog(82, "About to check for the semaphore...");
    HANDLE semaphore = OpenSemaphoreW(READ_CONTROL, FALSE, kSemaphoreName);
    if (!semaphore) {
        semaphoreLog(116, "Semaphore does not exist");
        return E_FAIL;
    }
    semaphoreLog(90, "Semaphore exists.");
    semaphoreLog(96, "Closing the handle to the semaphore.");
    CloseHandle(semaphore);
    return S_OK;
}

std::wstring StripQuotes(std::wstring text) {
    if (!text.empty() && text.front() == L'"')
        text.erase(0, 1);
    if (!text.empty() && text.back() == L'"')
        text.pop_back();
    return text;
}

std::vector<std::wstring> SatelliteCandidates(const std::wstring& installDir,
                                              const std::wstring& language,
                                              const std::wstring& country) {
    const std::wstring base = installDir + L"dll\\wrapper\\l10n\\Korvane.ClickToCall.PhoneImpl.";
    return {base + language + L"-" + country + L".dll", base + language + L".dll",
            base + L"en-US.dll", base + L"en.dll"};
}

HMODULE LoadSatelliteModuleFor(const std::wstring& language, const std::wstring& country) {
    std::wstring dir = StripQuotes(installDir());
    if (dir.empty())
        return nullptr;
    for (const std::wstring& candidate : SatelliteCandidates(dir, language, country)) {
        if (readable(candidate))
            // Only the texts are needed: no code of the satellite runs.
            return LoadLibraryExW(candidate.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    return nullptr;
}

HMODULE LoadSatelliteModule() {
    return LoadSatelliteModuleFor(localeText(LOCALE_SISO639LANGNAME),
                                  localeText(LOCALE_SISO3166CTRYNAME));
}

LocalizedErrorTexts::LocalizedErrorTexts() : module_(LoadSatelliteModule()) {
    if (!module_)
        return;
    loaded_ = true;
    message_ = loadText(module_, 101);
    caption_ = loadText(module_, 102);
}

LocalizedErrorTexts::~LocalizedErrorTexts() {
    SysFreeString(message_);
    SysFreeString(caption_);
    if (module_)
        FreeLibrary(module_);
}

BSTR LocalizedErrorTexts::copy(BSTR text) const {
    if (!loaded_)
        return SysAllocString(L"");
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}

std::string ToUtf8(const wchar_t* text, std::size_t length) {
    if (!text || length == 0)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string ToUtf8(BSTR text) {
    return ToUtf8(text, text ? SysStringLen(text) : 0);
}

BSTR Utf8ToBstr(const std::string& text) {
    if (text.empty())
        return SysAllocString(L"");
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n > 0 ? n : 0));
    if (out && n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out, n);
    return out;
}

std::wstring ModulePath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModulePath), &self))
        return {};
    std::vector<wchar_t> path(4096, 0);
    DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), n);
}

void* CreateFromProvider(REFIID iid) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(kProviderProgId, &clsid)))
        return nullptr;
    IClassFactory* factory = nullptr;
    if (FAILED(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory))) ||
        !factory)
        return nullptr;
    void* object = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, iid, &object)))
        object = nullptr;
    factory->Release();
    return object;
}

void InitLog() {
    HANDLE semaphore = OpenSemaphoreW(READ_CONTROL, FALSE, kSemaphoreName);
    if (semaphore && loggingSwitchedOn()) {
        auto* logger = static_cast<IClickToCallLogger*>(CreateFromProvider(IID_IClickToCallLogger));
        if (logger) {
            {
                std::lock_guard<std::mutex> lock(g_loggerLock);
                if (g_logger)
                    std::swap(g_logger, logger); // another thread was first
                else
                    g_logger = std::exchange(logger, nullptr);
            }
            if (logger)
                logger->Release();
            ClickToCallLog(3, "logger", 29, "InitLog",
                           "*----------------- ClickToCall Logger Initialised -----------------*");
        }
    }
    if (semaphore)
        CloseHandle(semaphore);
}

HRESULT ClickToCallLog(long level, const char* file, long line, const char* function,
                       const std::string& text) {
    IClickToCallLogger* logger = heldLogger();
    if (!logger) {
        InitLog();
        logger = heldLogger();
        if (!logger)
            return S_FALSE;
    }
    BSTR bText = Utf8ToBstr(text);
    BSTR bFunction = Utf8ToBstr(function ? function : "");
    BSTR bFile = Utf8ToBstr(file ? file : "");
    HRESULT hr = logger->Log(level, bFile, line, bFunction, bText);
    SysFreeString(bText);
    SysFreeString(bFunction);
    SysFreeString(bFile);
    logger->Release();
    return hr;
}

void ReleaseLogger() {
    IClickToCallLogger* logger = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_loggerLock);
        logger = std::exchange(g_logger, nullptr);
    }
    if (logger)
        logger->Release();
}

} // namespace clicktocall
