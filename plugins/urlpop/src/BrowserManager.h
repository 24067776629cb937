// Drives Internet Explorer for the browser pop: turns a caller's id into a
// URL and shows it, in a new window, a new tab or the same window as the
// configured behaviour says, at the top-left corner in front of the others.
#pragma once

#include <windows.h>

#include <string>

struct IWebBrowser2;

class BrowserManager {
public:
    // `idType`, `idFilter` and `fallbackTimeout` are the plugin's settings;
    // they play no part here. `behavior` is "NewWindow", "Navigate" or
    // anything else for a new tab (compared without regard to case).
    BrowserManager(const std::string& uri, const std::string& idType, const std::string& idFilter,
                   const std::string& fallbackUri, const std::string& behavior,
                   int fallbackTimeout);
    // Releases the browser interface; the window stays open.
    ~BrowserManager();
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    // The URL to show next: the template with its first "%ID%" replaced by
    // the id, percent-encoded as UTF-8; the fallback URL for an empty id, an
    // id longer than kMaxIdBytes, or a template without "%ID%".
    void setUrl(const std::string& id);
    // Shows the current URL (only an http or https one). COM must be
    // initialised on the calling thread.
    void pop();
    // Creates a new browser and makes it the one this manager drives; the
    // earlier browser's window stays open.
    void InstantiateIE();

    std::string currentUrl() const;

    static constexpr size_t kMaxIdBytes = 256;

private:
    void setBehavior(const std::string& behavior);
    HRESULT navigate(BSTR url, const VARIANT& flags);

    IWebBrowser2* browser_ = nullptr;
    bool created_ = false;
    std::string uri_;
    std::string fallbackUri_;
    VARIANT navigateFlags_;
    std::string currentUrl_;
};
