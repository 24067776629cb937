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
    return true;
}

void InetBrowser::hideHorizontalScrollbar() {
    m_noHorizontalScrollbar = true;
}

} // namespace addinkit
