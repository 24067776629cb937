// The browser pop's Internet Explorer automation: URL from the caller's id,
// browser creation, navigation by behaviour and window placement.

// First: libcurl's headers bring <winsock2.h>, which must come before <windows.h>.
#include <curl/curl.h>

#include "BrowserManager.h"

#include <FennicLogger.h>
#include <exdisp.h>
#include <fennic/LogLine.h>
#include <pellumutils/StringUtils.h>
#include <pellumutils/ThreadHelper.h>

#include <functional>
#include <future>
#include <memory>

namespace {

FennicLogger* browserLogger() {
    static FennicLogger* logger = FennicLogger_getLogger("BrowserManager");
    return logger;
}

// Lines name the manager's source path, the statement's own line and the
// manager's `member`; `expr` is a stream expression, built only when the
// logger writes lines of `level`.
#define BROWSER_LOG(level, member, expr)                                                           \
    FENNIC_LOG(browserLogger(), level, "src\\BrowserManager", "BrowserManager::" member, expr)

constexpr char kPlaceholder[] = "%ID%";
// Where and how large a pop shows the browser, in pixels.
constexpr LONG kPopLeft = 0, kPopTop = 0, kPopWidth = 1000, kPopHeight = 800;

struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// Every byte but the unreserved characters (letters, digits, "-._~") as
// %XX, so that the id stays one value wherever the template puts it.
bool percentEncode(const std::string& id, std::string* encoded) {
    std::unique_ptr<char, CurlText> text(curl_easy_escape(nullptr, id.data(), int(id.size())));
    if (!text)
        return false;
    *encoded = text.get();
    return true;
}

} // namespace

// The manager's thread: a single-threaded apartment for the manager's life.
// It runs the work handed to it one piece at a time and handles its other
// messages meanwhile, as a thread of such an apartment must.
class BrowserManager::Apartment {
public:
    Apartment() {
        std::promise<DWORD> started;
        std::future<DWORD> id = started.get_future();
        thread_ = pellumutils::ThreadHelper::executeOnNewThread([this, &started] { loop(started); },
                                                               false)
                      .first;
        threadId_ = id.get();
    }
    // Ends the loop and waits for the thread.
    ~Apartment() {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.reset();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // Runs `work` in the apartment and returns once it has run there; false
    // when it could not be handed over.
    bool run(const std::function<void()>& work) {
        if (GetCurrentThreadId() == threadId_) {
            work();
            return true;
        }
        Item item{&work, {}};
        std::future<void> done = item.done.get_future();
        if (!PostThreadMessageW(threadId_, kRunWork, 0, reinterpret_cast<LPARAM>(&item)))
            return false;
        done.wait();
        return true;
    }

private:
    static constexpr UINT kRunWork = WM_APP + 1;
    struct Item {
        const std::function<void()>* work;
        std::promise<void> done;
    };

    void loop(std::promise<DWORD>& started) {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        MSG message;
        // The queue exists before anyone is told the thread's id.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        started.set_value(GetCurrentThreadId());
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (!message.hwnd && message.message == kRunWork) {
                auto* item = reinterpret_cast<Item*>(message.lParam);
                try {
                    (*item->work)();
                } catch (...) {
                    BROWSER_LOG(FennicLogLevel_Error, "Apartment::loop",
                                "BrowserManager - the browser's work failed with an exception");
                }
                item->done.set_value();
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (SUCCEEDED(com))
            CoUninitialize();
    }

    std::shared_ptr<pellumutils::Thread> thread_;
    DWORD threadId_ = 0;
};

BrowserManager::BrowserManager(const std::string& uri, const std::string& /*idType*/,
                               const std::string& /*idFilter*/, const std::string& fallbackUri,
                               const std::string& behavior, int /*fallbackTimeout*/)
    : uri_(uri), fallbackUri_(fallbackUri), apartment_(std::make_unique<Apartment>()) {
    VariantInit(&navigateFlags_);
    BROWSER_LOG(FennicLogLevel_Info, "BrowserManager",
                "BrowserManager::BrowserManager() - initializing...");
    setBehavior(behavior);
}

BrowserManager::~BrowserManager() {
    // The interface goes in the apartment that made it, before that ends.
    apartment_->run([this] {
        if (browser_)
            browser_->Release();
        browser_ = nullptr;
    });
    apartment_.reset();
}

void BrowserManager::setBehavior(const std::string& behavior) {
    VariantInit(&navigateFlags_);
    if (pellumutils::caseInsensitiveStringEquals(behavior, "NewWindow")) {
        navigateFlags_.vt = VT_I4;
        navigateFlags_.lVal = navOpenInNewWindow;
    } else if (!pellumutils::caseInsensitiveStringEquals(behavior, "Navigate")) {
        navigateFlags_.vt = VT_I4;
        navigateFlags_.lVal = navOpenInNewTab;
    }
}

void BrowserManager::setUrl(const std::string& id) {
    std::lock_guard lock(mutex_);
    setUrlLocked(id);
}

BrowserManager::UrlResult BrowserManager::buildUrl(const std::string& uri, const std::string& id,
                                                   std::string* url) {
    if (id.empty())
        return UrlResult::Fallback;
    if (id.size() > kMaxIdBytes)
        return UrlResult::TooLong;
    const size_t at = uri.find(kPlaceholder);
    if (at == std::string::npos)
        return UrlResult::Fallback;
    std::string encoded;
    if (!percentEncode(id, &encoded))
        return UrlResult::NotEncodable;
    *url = uri;
    url->replace(at, sizeof kPlaceholder - 1, encoded);
    return UrlResult::Built;
}

void BrowserManager::setUrlLocked(const std::string& id) {
    switch (buildUrl(uri_, id, &currentUrl_)) {
    case UrlResult::Built:
        return;
    case UrlResult::TooLong:
        BROWSER_LOG(FennicLogLevel_Warning, "setUrlLocked",
                    "BrowserManager::setUrl() - the id is "
                        << id.size() << " bytes long, more than " << kMaxIdBytes
                        << "; using the fallback URL");
        break;
    case UrlResult::NotEncodable:
        BROWSER_LOG(FennicLogLevel_Error, "setUrlLocked",
                    "BrowserManager::setUrl() - the id can't be encoded; using the fallback URL");
        break;
    case UrlResult::Fallback:
        break;
    }
    currentUrl_ = fallbackUri_;
}

// Only web pages are popped, never a script, a file or another program's
// protocol.
bool BrowserManager::isWebUrl(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    bool web = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            web = pellumutils::caseInsensitiveStringEquals(scheme, "http") ||
                  pellumutils::caseInsensitiveStringEquals(scheme, "https");
            curl_free(scheme);
        }
    }
    curl_url_cleanup(parsed);
    return web;
}

std::string BrowserManager::currentUrl() const {
    std::lock_guard lock(mutex_);
    return currentUrl_;
}

void BrowserManager::pop() {
    std::lock_guard lock(mutex_);
    popLocked();
}

void BrowserManager::show(const std::string& id) {
    std::lock_guard lock(mutex_);
    setUrlLocked(id);
    popLocked();
}

void BrowserManager::popLocked() {
    if (!apartment_->run([this] { popHere(); }))
        BROWSER_LOG(FennicLogLevel_Error, "popLocked",
                    "BrowserManager::pop() - the browser's apartment can't be reached");
}

void BrowserManager::InstantiateIE() {
    std::lock_guard lock(mutex_);
    if (!apartment_->run([this] { instantiateHere(); }))
        BROWSER_LOG(FennicLogLevel_Error, "InstantiateIE",
                    "BrowserManager::InstantiateIE() - the browser's apartment can't be reached");
}

void BrowserManager::instantiateHere() {
    if (browser_) {
        browser_->Release();
        browser_ = nullptr;
    }
    HRESULT hr = CoCreateInstance(CLSID_InternetExplorer, nullptr, CLSCTX_ALL, IID_IWebBrowser2,
                                  reinterpret_cast<void**>(&browser_));
    if (FAILED(hr) || !browser_) {
        browser_ = nullptr;
        BROWSER_LOG(FennicLogLevel_Error, "instantiateHere",
                    "ERROR:BrowserManager::InstantiateIE() - IE object can't be created...");
        return;
    }
    BROWSER_LOG(FennicLogLevel_Info, "instantiateHere",
                "BrowserManager::InstantiateIE() - IE object successfully created...");
    browser_->put_AddressBar(VARIANT_TRUE);
    browser_->put_ToolBar(TRUE);
    browser_->put_MenuBar(VARIANT_TRUE);
    BROWSER_LOG(FennicLogLevel_Info, "instantiateHere",
                "BrowserManager::InstantiateIE() - IE Launched successfully");
}

HRESULT BrowserManager::navigate(BSTR url, const VARIANT& flags) {
    if (!browser_)
        return E_POINTER;
    VARIANT target, flagsArg, empty;
    VariantInit(&target);
    target.vt = VT_BSTR;
    target.bstrVal = url; // still owned by the caller
    flagsArg = flags;     // VT_EMPTY or VT_I4: nothing to own
    VariantInit(&empty);
    VARIANT frame = empty, postData = empty, headers = empty;
    return browser_->Navigate2(&target, &flagsArg, &frame, &postData, &headers);
}

void BrowserManager::popHere() {
    if (!isWebUrl(currentUrl_)) {
        BROWSER_LOG(FennicLogLevel_Warning, "popHere",
                    "BrowserManager::pop() - not opening \""
                        << currentUrl_ << "\": only http and https URLs are opened");
        return;
    }
    // The URL is UTF-8 text, as every text of the plugin's settings.
    const std::wstring wide = pellumutils::toWideString(currentUrl_);
    BSTR url = SysAllocStringLen(wide.data(), UINT(wide.size()));
    if (!url) {
        BROWSER_LOG(FennicLogLevel_Error, "popHere",
                    "BrowserManager::pop() - out of memory for the URL");
        return;
    }
    VARIANT plain;
    VariantInit(&plain);
    // A browser lost when a replacement could not be created counts as none.
    if (!created_ || !browser_) {
        instantiateHere();
        if (browser_) {
            navigate(url, plain);
            created_ = true;
        }
    } else if (navigateFlags_.vt == VT_I4 && navigateFlags_.lVal == navOpenInNewWindow) {
        instantiateHere();
        if (browser_)
            navigate(url, plain);
    } else if (FAILED(navigate(url, navigateFlags_))) {
        // The user closed the window: a new one takes its place.
        instantiateHere();
        if (browser_)
            navigate(url, plain);
    }
    SysFreeString(url);
    if (!browser_)
        return;
    browser_->put_Visible(VARIANT_TRUE);
    browser_->put_Left(kPopLeft);
    browser_->put_Top(kPopTop);
    browser_->put_Height(kPopHeight);
    browser_->put_Width(kPopWidth);
    SHANDLE_PTR window = 0;
    if (SUCCEEDED(browser_->get_HWND(&window)))
        BringWindowToTop(reinterpret_cast<HWND>(window));
}
