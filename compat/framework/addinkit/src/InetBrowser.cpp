// The embedded browser: what it was asked to show.
#include <addinkit/InetBrowser.h>

namespace addinkit {

InetBrowser::InetBrowser() = default;
InetBrowser::~InetBrowser() = default;

bool InetBrowser::initBrowserControl() {
    m_initialised = true;
    return true;
}

bool InetBrowser::navigateToContent(HWND control, HWND, const std::wstring& address,
                                    const std::wstring&, const std::wstring&, IDispatch*) {
    if (!m_initialised || !control || !IsWindow(control))
        return false;
    m_control = control;
    m_address = address;
    m_pageFound = false;
    m_page.clear();
    // "res://<module>/<resource>": an RT_HTML resource of a loaded module.
    const std::wstring scheme = L"res://";
    size_t slash = address.find(L'/', scheme.size());
    if (address.compare(0, scheme.size(), scheme) == 0 && slash != std::wstring::npos) {
        std::wstring file = address.substr(scheme.size(), slash - scheme.size());
        std::wstring name = address.substr(slash + 1);
        HMODULE module = GetModuleHandleW(file.c_str());
        HRSRC resource =
            module && !name.empty() ? FindResourceW(module, name.c_str(), RT_HTML) : nullptr;
        HGLOBAL data = resource ? LoadResource(module, resource) : nullptr;
        if (data) {
            m_page.assign(static_cast<const char*>(LockResource(data)),
                          SizeofResource(module, resource));
            m_pageFound = true;
        }
    }
    return true;
}

void InetBrowser::hideHorizontalScrollbar() {
    m_noHorizontalScrollbar = true;
}

} // namespace addinkit
