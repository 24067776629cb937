// Drives Internet Explorer for the browser pop: turns a caller's id into a
// URL and shows it, in a new window, a new tab or the same window as the
// configured behaviour says, at the top-left corner in front of the others.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

struct IWebBrowser2;

class BrowserManager {
public:
    // `idType`, `idFilter` and `fallbackTimeout` are the plugin's settings;
    // they play no part here. `behavior` is "NewWindow", "Navigate" or
    // anything else for a new tab (compared without regard to case). Starts
    // the manager's apartment: a thread of its own, a single-threaded COM
    // apartment for the manager's whole life, on which the browser is
    // created, driven and released, as browser automation needs.
    BrowserManager(const std::string& uri, const std::string& idType, const std::string& idFilter,
                   const std::string& fallbackUri, const std::string& behavior,
                   int fallbackTimeout);
    // Releases the browser interface in its apartment and ends that; the
    // window stays open. Not to be called from a pop.
    ~BrowserManager();
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    // The URL to show next: the template with its first "%ID%" replaced by
    // the id, percent-encoded as UTF-8; the fallback URL for an empty id, an
    // id longer than kMaxIdBytes, or a template without "%ID%".
    void setUrl(const std::string& id);
    // Shows the current URL (only an http or https one), in the manager's
    // apartment; returns once it is shown. Callers need no COM of their own.
    void pop();
    // setUrl and pop as one step: no other pop of this manager comes between.
    void show(const std::string& id);
    // Creates a new browser and makes it the one this manager drives; the
    // earlier browser's window stays open.
    void InstantiateIE();

    std::string currentUrl() const;

    static constexpr size_t kMaxIdBytes = 256;
    // What setUrl makes of an id: Built puts the template with its first
    // "%ID%" replaced by the encoded id in *url; the others leave *url as it
    // was and the fallback URL is used.
    enum class UrlResult { Built, Fallback, TooLong, NotEncodable };
    static UrlResult buildUrl(const std::string& uri, const std::string& id, std::string* url);
    // Whether `url` is an absolute http or https URL (pop opens no other).
    static bool isWebUrl(const std::string& url);

private:
    class Apartment;

    void setBehavior(const std::string& behavior);
    // With `mutex_` held.
    void setUrlLocked(const std::string& id);
    void popLocked();
    // In the apartment.
    void popHere();
    void instantiateHere();
    HRESULT navigate(BSTR url, const VARIANT& flags);

    // Serialises setUrl, pop and show; held while the apartment works.
    mutable std::mutex mutex_;
    std::string uri_;
    std::string fallbackUri_;
    VARIANT navigateFlags_;
    std::string currentUrl_;
    // Used in the apartment only.
    IWebBrowser2* browser_ = nullptr;
    bool created_ = false;
    std::unique_ptr<Apartment> apartment_;
};
