// Support for the click-to-call plugin's tests: a plugin host that records
// what the plugin hands the runtime, and a service factory with a
// configuration service and a system service that records feature-set
// requests and answers them when told.
#pragma once

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <addinhost/IPellumPluginHost.h>

#include <win32_testing.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace diallink_test {

// Waits (without a time limit of its own beyond a generous safety bound)
// until the condition holds; the caller asserts it afterwards.
inline bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 60000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

class RecordingHost : public IPellumPluginHost {
public:
    struct HostLine {
        int level;
        std::string file;
        int line;
        std::string function;
        std::wstring text;
    };

    STDMETHODIMP QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP fireLocalEvent(BSTR, LONG, LONG) override { return S_OK; }
    STDMETHODIMP_(void)
    log(int level, const char* file, int line, const char* function,
        const std::wstring& text) override {
        std::lock_guard<std::mutex> held(mutex);
        hostLog.push_back({level, file, line, function, text});
    }
    STDMETHODIMP_(bool) logEnabled(int) override { return true; }
    STDMETHODIMP_(int) newMenuCommandId() override { return ++lastCommand; }
    STDMETHODIMP_(const wchar_t*) getApplicationName() override { return L"Client"; }
    STDMETHODIMP setProductName(const wchar_t*) override { return S_OK; }
    STDMETHODIMP injectResource(HINSTANCE, const wchar_t*, unsigned) override { return S_OK; }
    STDMETHODIMP getResourceLocation(const wchar_t*, PellumResourceLocation*) override {
        return E_FAIL;
    }
    STDMETHODIMP_(LANGID) getLanguageId() override { return languageId; }
    STDMETHODIMP_(const wchar_t*) getLanguageResourceName() override {
        return languageResource.c_str();
    }
    STDMETHODIMP getVersionInfo(PellumVersionInfo*, PellumVersionDate*) override { return E_FAIL; }
    STDMETHODIMP startCallsForSelection(std::shared_ptr<PellumSelectionContextStruct> context,
                                        LONG reserved) override {
        std::vector<std::wstring> numbers;
        for (const auto& contact : context->contacts) {
            BSTR number = contact->property(L"PhoneNumber");
            numbers.push_back(number ? number : L"<none>");
        }
        std::lock_guard<std::mutex> held(mutex);
        calls.push_back(numbers);
        callReserved.push_back(reserved);
        return S_OK;
    }
    STDMETHODIMP forwardListRequest(const wchar_t* target, const wchar_t* value,
                                    std::vector<std::wstring> list) override {
        std::lock_guard<std::mutex> held(mutex);
        forwarded.push_back(std::wstring(target) + L"|" + value + L"|list" +
                            std::to_wstring(list.size()));
        return S_OK;
    }
    STDMETHODIMP forwardRequest(const wchar_t* target, const wchar_t* value,
                                const wchar_t* value2) override {
        std::lock_guard<std::mutex> held(mutex);
        forwarded.push_back(std::wstring(target) + L"|" + value + L"|" + value2);
        return 7;
    }
    STDMETHODIMP setLogDirectory(const wchar_t* folder, const wchar_t* prefix) override {
        logDirectory = folder;
        logPrefix = prefix;
        return S_OK;
    }

    std::mutex mutex;
    std::vector<HostLine> hostLog;
    std::vector<std::vector<std::wstring>> calls;
    std::vector<LONG> callReserved;
    std::vector<std::wstring> forwarded;
    std::wstring logDirectory;
    std::wstring logPrefix;
    int lastCommand = 100;
    LANGID languageId = 1033;
    std::wstring languageResource = L"QWILRES_EN";
};

// Records feature-set requests; answers each start at once on the calling
// thread unless told to hold the answers back.
class RecordingSystemService : public FennicUnified::SystemService {
public:
    RecordingSystemService() : FennicUnified::SystemService(nullptr) {}
    void startFeatureSets(std::shared_ptr<FennicUnified::FeatureSetLifecycleCallback> listener,
                          std::shared_ptr<FennicUnified::FeatureSetIds> ids) override {
        ++starts;
        lastIds = ids ? *ids : FennicUnified::FeatureSetIds{99};
        if (answerAtOnce)
            listener->OnFeatureSetsStarted(ids);
        else
            pending.push_back(listener);
    }
    void stopFeatureSets(std::shared_ptr<FennicUnified::FeatureSetLifecycleCallback>,
                         std::shared_ptr<FennicUnified::FeatureSetIds>) override {
        ++stops;
    }
    void answerPending() {
        auto listeners = std::move(pending);
        pending.clear();
        for (auto& listener : listeners)
            listener->OnFeatureSetsStarted(std::make_shared<FennicUnified::FeatureSetIds>());
    }

    bool answerAtOnce = true;
    int starts = 0;
    int stops = 0;
    FennicUnified::FeatureSetIds lastIds;
    std::vector<std::shared_ptr<FennicUnified::FeatureSetLifecycleCallback>> pending;
};

class TestServiceFactory : public FennicUnified::ServiceFactory {
public:
    std::shared_ptr<FennicUnified::UnifiedService> getService(const std::string& name) override {
        if (name == typeid(FennicUnified::ConfigService).name())
            return config;
        if (name == typeid(FennicUnified::SystemService).name())
            return system;
        return nullptr;
    }

    std::shared_ptr<FennicUnified::ConfigService> config =
        std::make_shared<FennicUnified::ConfigService>();
    std::shared_ptr<RecordingSystemService> system = std::make_shared<RecordingSystemService>();
};

class TestServiceProvider : public IPellumServiceProvider {
public:
    explicit TestServiceProvider(FennicUnified::ServiceFactory* factory) : factory(factory) {}
    void* getService(BSTR name) override {
        return name && std::wstring(name) == L"PellumServiceFactory" ? factory : nullptr;
    }
    FennicUnified::ServiceFactory* factory;
};

// A REG_DWORD under HKEY_CURRENT_USER, or -1 when missing or of another type.
inline long long readDword(const wchar_t* path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return -1;
    DWORD type = 0, data = 0, size = sizeof data;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD ? static_cast<long long>(data) : -1;
}

} // namespace diallink_test
