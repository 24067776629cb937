// The browser pop's Internet Explorer automation: URL from the caller's id,
// browser creation, navigation by behaviour and window placement.

// First: libcurl's headers bring <winsock2.h>, which must come before <windows.h>.
#include <curl/curl.h>

#include "BrowserManager.h"

#include <FennicLogger.h>
#include <exdisp.h>
#include <pellumutils/StringUtils.h>

#include <memory>
#include <sstream>

namespace {

FennicLogger* browserLogger() {
    static FennicLogger* logger = FennicLogger_getLogger("BrowserManager");
    return logger;
}

#define BROWSER_LOG(level, expr)                                                                   \
    do {                                                                                           \
        std::ostringstream browser_line_;                                                          \
        browser_line_ << expr;                                                                     \
        FennicLog(browserLogger(), (level), __FILE__, __LINE__, __func__, browser_line_.str());    \
    } while (0)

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

// Whether `url` is an absolute http or https URL: only web pages are popped,
// never a script, a file or another program's protocol.
bool isWebUrl(const std::string& url) {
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

} // namespace

BrowserManager::BrowserManager(const std::string& uri, const std::string& /*idType*/,
                               const std::string& /*idFilter*/, const std::string& fallbackUri,
                               const std::string& behavior, int /*fallbackTimeout*/)
    : uri_(uri), fallbackUri_(fallbackUri) {
    VariantInit(&navigateFlags_);
    BROWSER_LOG(FennicLogLevel_Info, "BrowserManager::BrowserManager() - initializing...");
    setBehavior(behavior);
}

BrowserManager::~BrowserManager() {
    if (browser_)
        browser_->Release();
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
    if (id.empty()) {
        currentUrl_ = fallbackUri_;
        return;
    }
    if (id.size() > kMaxIdBytes) {
        BROWSER_LOG(FennicLogLevel_Warning, "BrowserManager::setUrl() - the id is "
                                                << id.size() << " bytes long, more than "
                                                << kMaxIdBytes << "; using the fallback URL");
        currentUrl_ = fallbackUri_;
        return;
    }
    const size_t at = uri_.find(kPlaceholder);
    if (at == std::string::npos) {
        currentUrl_ = fallbackUri_;
        return;
    }
    std::string encoded;
    if (!percentEncode(id, &encoded)) {
        BROWSER_LOG(FennicLogLevel_Error,
                    "BrowserManager::setUrl() - the id can't be encoded; using the fallback URL");
        currentUrl_ = fallbackUri_;
        return;
    }
    currentUrl_ = uri_;
    currentUrl_.replace(at, sizeof kPlaceholder - 1, encoded);
}

std::string BrowserManager::currentUrl() const {
    return currentUrl_;
}

void BrowserManager::InstantiateIE() {
    if (browser_) {
        browser_->Release();
        browser_ = nullptr;
    }
    HRESULT hr = CoCreateInstance(CLSID_InternetExplorer, nullptr, CLSCTX_ALL, IID_IWebBrowser2,
                                  reinterpret_cast<void**>(&browser_));
    if (FAILED(hr) || !browser_) {
        browser_ = nullptr;
        BROWSER_LOG(FennicLogLevel_Error,
                    "ERROR:BrowserManager::InstantiateIE() - IE object can't be created...");
        return;
    }
    BROWSER_LOG(FennicLogLevel_Info,
                "BrowserManager::InstantiateIE() - IE object successfully created...");
    browser_->put_AddressBar(VARIANT_TRUE);
    browser_->put_ToolBar(TRUE);
    browser_->put_MenuBar(VARIANT_TRUE);
    BROWSER_LOG(FennicLogLevel_Info, "BrowserManager::InstantiateIE() - IE Launched successfully");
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

void BrowserManager::pop() {
    if (!isWebUrl(currentUrl_)) {
        BROWSER_LOG(FennicLogLevel_Warning, "BrowserManager::pop() - not opening \""
                                                << currentUrl_
                                                << "\": only http and https URLs are opened");
        return;
    }
    // The URL is UTF-8 text, as every text of the plugin's settings.
    const std::wstring wide = pellumutils::toWideString(currentUrl_);
    BSTR url = SysAllocStringLen(wide.data(), UINT(wide.size()));
    if (!url) {
        BROWSER_LOG(FennicLogLevel_Error, "BrowserManager::pop() - out of memory for the URL");
        return;
    }
    VARIANT plain;
    VariantInit(&plain);
    // A browser lost when a replacement could not be created counts as none.
    if (!created_ || !browser_) {
        InstantiateIE();
        if (browser_) {
            navigate(url, plain);
            created_ = true;
        }
    } else if (navigateFlags_.vt == VT_I4 && navigateFlags_.lVal == navOpenInNewWindow) {
        InstantiateIE();
        if (browser_)
            navigate(url, plain);
    } else if (FAILED(navigate(url, navigateFlags_))) {
        // The user closed the window: a new one takes its place.
        InstantiateIE();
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
