// The plugin utilities' embedded browser. Nothing is rendered here: the
// browser keeps what it was asked to show, where, and its settings, for
// the plugin and for tests to read.
#pragma once

#include <addinkit/QwilLocalizationHelper.h>

#include <string>

struct IDispatch;

namespace addinkit {

class ADDINKIT_API InetBrowser {
public:
    InetBrowser();
    ~InetBrowser();
    InetBrowser(const InetBrowser&) = delete;
    InetBrowser& operator=(const InetBrowser&) = delete;

    bool initBrowserControl();
    // Shows `address` in `control` of `window`. False before
    // initBrowserControl or without a control.
    bool navigateToContent(HWND control, HWND window, const std::wstring& address,
                           const std::wstring& headers, const std::wstring& postData,
                           IDispatch* scripting);
    void hideHorizontalScrollbar();

    bool initialised() const { return m_initialised; }
    HWND control() const { return m_control; }
    const std::wstring& address() const { return m_address; }
    bool horizontalScrollbarHidden() const { return m_noHorizontalScrollbar; }
    // For a "res://<module file name>/<name>" address: whether the loaded
    // module has that RT_HTML resource, and its bytes.
    bool pageFound() const { return m_pageFound; }
    const std::string& page() const { return m_page; }

private:
    bool m_initialised = false;
    bool m_noHorizontalScrollbar = false;
    bool m_pageFound = false;
    HWND m_control = nullptr;
    std::wstring m_address;
    std::string m_page;
};

} // namespace addinkit
