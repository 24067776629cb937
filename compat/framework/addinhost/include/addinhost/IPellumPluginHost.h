// What the plugin runtime hands each plugin in initPlugin: the host object
// (COM style), with the shell menu and notifications it answers for, and the
// service provider (a plain object).
#pragma once

#include <addinhost/PellumSelectionContext.h>

#include <pellum/IPellumPlugin.h>

#include <string>
#include <vector>

// The client's version: the first four fields are its three version parts and
// its build number.
struct PellumVersionInfo {
    DWORD major;
    DWORD minor;
    DWORD revision;
    DWORD build;
    DWORD reserved[4];
};
struct PellumVersionDate {
    WORD year;
    WORD month;
    WORD day;
};
struct PellumResourceLocation {
    HINSTANCE module;
    unsigned id;
};

struct IPellumPluginHost : IUnknown {
    // Delivered to every plugin's processLocalEvent on the user-interface
    // thread, after the caller's current message (so after a window that
    // fires it while being destroyed is gone). Any thread may fire.
    STDMETHOD(fireLocalEvent)(BSTR eventName, LONG first, LONG second) = 0;
    // One line in the runtime's log; writeLog is the same operation.
    STDMETHOD_(void, log)
    (int level, const char* file, int line, const char* function, const std::wstring& text) = 0;
    // Whether a line of that level would be written; isLogLevelEnabled is the
    // same operation.
    STDMETHOD_(bool, logEnabled)(int level) = 0;
    // A command id used by no other menu item.
    STDMETHOD_(int, newMenuCommandId)() = 0;
    // The client's display name (the product name once one was set).
    STDMETHOD_(const wchar_t*, getApplicationName)() = 0;
    STDMETHOD(setProductName)(const wchar_t* name) = 0;
    // The runtime uses the module's resource for the image name.
    STDMETHOD(injectResource)(HINSTANCE module, const wchar_t* imageName, unsigned id) = 0;
    // Where the named image lies: injected ones first, "MainIcon" always.
    STDMETHOD(getResourceLocation)(const wchar_t* name, PellumResourceLocation* location) = 0;
    STDMETHOD_(LANGID, getLanguageId)() = 0;
    STDMETHOD_(const wchar_t*, getLanguageResourceName)() = 0;
    STDMETHOD(getVersionInfo)(PellumVersionInfo* version, PellumVersionDate* date) = 0;
    // Calls the number in each contact's "PhoneNumber" property.
    STDMETHOD(startCallsForSelection)
    (std::shared_ptr<PellumSelectionContextStruct> context, LONG reserved) = 0;
    STDMETHOD(forwardListRequest)
    (const wchar_t* target, const wchar_t* value, std::vector<std::wstring> list) = 0;
    STDMETHOD(forwardRequest)
    (const wchar_t* target, const wchar_t* value, const wchar_t* value2) = 0;
    STDMETHOD(setLogDirectory)(const wchar_t* folder, const wchar_t* filePrefix) = 0;

    void writeLog(int level, const char* file, int line, const char* function,
                  const std::wstring& text) {
        log(level, file, line, function, text);
    }
    bool isLogLevelEnabled(int level) { return logEnabled(level); }
};
OSTWICK_COM_UUID(IPellumPluginHost, "4C0F8A2E-6B91-4E37-A5D2-8F13C7B06E49");

struct IPellumShellMenu : IUnknown {
    // Puts the item on the menu, or updates the item with that command id.
    STDMETHOD(setMenuItem)
    (LONG menu, BSTR menuName, int commandId, BSTR commandName, BSTR text, LONG reserved,
     bool enabled, LONG reserved2, LONG reserved3, LONG reserved4) = 0;
};
OSTWICK_COM_UUID(IPellumShellMenu, "8488C14F-3F34-4A35-B9FF-B52D0715DFBC");

struct IPellumNotifications : IUnknown {
    // Shows a notification to the user; here it is recorded.
    STDMETHOD(showNotification)(BSTR title, BSTR text) = 0;
};
OSTWICK_COM_UUID(IPellumNotifications, "AD65C6F2-6FCE-4209-98DD-A12084E12913");

class IPellumServiceProvider {
public:
    // For "PellumServiceFactory": the framework's FennicUnified::ServiceFactory.
    // Null for any other name.
    virtual void* getService(BSTR serviceName) = 0;

protected:
    ~IPellumServiceProvider() = default;
};
