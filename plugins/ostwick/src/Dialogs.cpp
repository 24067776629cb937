// The plugin's windows: the multiple-numbers window, the no-number window
// and the About window.
#include "Dialogs.h"

#include "PluginLog.h"
#include "ResourceIds.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <addinart/IconsUtils.h>
#include <addinkit/QwilLocalizationHelper.h>
#include <addinkit/TelephonyUtils.h>
#include <pellum/PluginModule.h>
#include <pellumutils/LanguageFiles.h>
#include <pellumutils/StringUtils.h>
#include <pellumutils/SystemUtils.h>

#include <windows.h>

namespace {

FennicLogger* const s_dialogLogger = FennicLogger_getLogger("OstwickPlugin");
const char kMultipleSource[] = "src\\OstwickMultiplePhonesDialog";
const char kNoPhoneSource[] = "src\\NoPhoneDialog";
const char kAboutSource[] = "src\\AboutDialog";

// Log levels of the windows' lines (level 4 unless stated).
constexpr int kLevelError = 2;
constexpr int kLevelInfo = 4;
constexpr int kLevelDebug = 5;

#define DIALOG_LOG(level, source, function, text)                                                  \
    PLUGIN_LOG(s_dialogLogger, FennicLogLevel(level), source, function, text)

std::wstring text(UINT id) {
    return QwilLocalizationHelper::Text(pellum::moduleHandle(), id);
}

void fireLocalEvent(IPellumPluginHost* host, const wchar_t* name) {
    if (!host)
        return;
    BSTR event = SysAllocString(name);
    host->fireLocalEvent(event, 0, 0);
    SysFreeString(event);
}

// Centres the window on its owner, or on the screen without one.
void centre(HWND window) {
    RECT own{}, area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    GetWindowRect(window, &own);
    HWND owner = GetParent(window);
    if (owner)
        GetWindowRect(owner, &area);
    int width = own.right - own.left, height = own.bottom - own.top;
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace

template <class T> void OstwickDialog<T>::setMainIcons(IPellumPluginHost* host) {
    PellumResourceLocation location{};
    if (!host || FAILED(host->getResourceLocation(L"MainIcon", &location)))
        return;
    HICON large = addinart::IconsUtils::GetResourceIcon(location.module, location.id,
                                                        addinart::IconsUtils::Large);
    HICON small = addinart::IconsUtils::GetResourceIcon(location.module, location.id,
                                                        addinart::IconsUtils::Small);
    if (large && small) {
        this->SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
        this->SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    }
}

// ---------------------------------------------------------------------------
// Multiple numbers

OstwickMultiplePhonesDialog::OstwickMultiplePhonesDialog(
    const std::string& work, const std::string& home, const std::string& mobile,
    const std::string& other, bool hideLabels,
    std::shared_ptr<std::vector<std::string>> contactDetails)
    : contactDetails(std::move(contactDetails)) {
    using namespace ostwick_resources;
    const std::pair<UINT, const std::string*> kinds[] = {
        {kTextWork, &work}, {kTextMobile, &mobile}, {kTextHome, &home}, {kTextOther, &other}};
    for (const auto& [label, number] : kinds) {
        if (number->empty())
            continue;
        std::wstring category =
            hideLabels ? std::wstring()
                       : pellumutils::toWideString(QwilLocalizationHelper::GetLocalizedString(
                             pellum::moduleHandle(), label));
        rows_.emplace_back(category, *number);
    }
    rowCount = int(rows_.size());
    DIALOG_LOG(kLevelInfo, kMultipleSource,
               "OstwickMultiplePhonesDialog::OstwickMultiplePhonesDialog",
               "MutliplePhonesDialog constructor. Numbers of phones is: " << rowCount);
}

BOOL OstwickMultiplePhonesDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam,
                                                       LPARAM lParam, LRESULT& result,
                                                       DWORD mapId) {
    if (mapId != 0)
        return FALSE;
    switch (message) {
    case WM_INITDIALOG:
        result = OnInitDialog();
        return TRUE;
    case WM_CLOSE:
        result = OnClose();
        return TRUE;
    case WM_DESTROY:
        result = OnDestroy();
        return TRUE;
    case WM_COMMAND:
        for (int row = 0; row < 4; ++row) {
            if (LOWORD(wParam) == ostwick_resources::kCallButtons[row]) {
                result = callRow(row + 1);
                return TRUE;
            }
        }
        break;
    default:
        break;
    }
    return ChainMessage(window, message, wParam, lParam, result);
}

LRESULT OstwickMultiplePhonesDialog::OnInitDialog() {
    using namespace ostwick_resources;
    const char function[] = "OstwickMultiplePhonesDialog::OnInitDialog";
    DIALOG_LOG(kLevelInfo, kMultipleSource, function, "Initializing MultiplePhonesDialog.");
    SetWindowText(text(kTextChooseNumber).c_str());
    SetWindowPos(HWND_TOP, 760, 280, 320, 40 * rowCount + 95, 0);
    setMainIcons(pluginHost);
    if (HWND panel = AT::CQwilWindowHelper::FindControl(m_hWnd, kRowsPanel))
        ::SetFocus(panel);

    DIALOG_LOG(kLevelDebug, kMultipleSource, function,
               "Getting handles to dialog items. Hiding all buttons.");
    for (int row = 0; row < 4; ++row) {
        numberLabels[row] = m_qwilWindow.GetWin(kNumberLabels[row]);
        categoryLabels[row] = m_qwilWindow.GetWin(kCategoryLabels[row]);
        callButtons[row] = m_qwilWindow.GetWin(kCallButtons[row]);
        rowButtons[row] = m_qwilWindow.GetWin(kRowButtons[row]);
        for (AT::CQwilWin* control :
             {numberLabels[row], categoryLabels[row], callButtons[row], rowButtons[row]})
            if (control)
                control->Show(FALSE);
    }
    picture = m_qwilWindow.GetWin(kContactPicture);
    nameLabel = m_qwilWindow.GetWin(kNameLabel);
    emailLabel = m_qwilWindow.GetWin(kEmailLabel);
    rowsPanel = m_qwilWindow.GetWin(kRowsPanel);

    // The contact's name and address, when given.
    std::pair<AT::CQwilWin*, size_t> details[] = {{nameLabel, 0}, {emailLabel, 1}};
    for (const auto& [label, index] : details) {
        if (!label || !contactDetails || contactDetails->size() <= index)
            continue;
        std::wstring value = pellumutils::toWideString((*contactDetails)[index]);
        if (!value.empty())
            label->SetText(value.c_str());
    }

    static const char* const kRowLines[] = {
        "More than zero phone numbers. Show and populate first label.",
        "More than one phone number. Show and populate second label.",
        "More than two phone numbers. Show and populate third label.",
        "Exactly four phone numbers. Show and populate fourth label."};
    for (int row = 0; row < rowCount && row < 4; ++row) {
        DIALOG_LOG(kLevelInfo, kMultipleSource, function, kRowLines[row]);
        if (categoryLabels[row])
            categoryLabels[row]->SetText(rows_[row].first.c_str());
        if (numberLabels[row])
            numberLabels[row]->SetText(pellumutils::toWideString(rows_[row].second).c_str());
        for (AT::CQwilWin* control :
             {categoryLabels[row], numberLabels[row], callButtons[row], rowButtons[row]})
            if (control)
                control->Show(TRUE);
        if (callButtons[row])
            ::BringWindowToTop(callButtons[row]->GetHWND());
    }
    BringWindowToTop();
    return 0;
}

LRESULT OstwickMultiplePhonesDialog::callRow(int row) {
    static const char* const kCallLines[] = {"Call from first label.", "Call from second label.",
                                             "Call from third label.", "Call from fourth label."};
    const char function[] = "OstwickMultiplePhonesDialog::OnLBLCall";
    DIALOG_LOG(kLevelInfo, kMultipleSource, function, kCallLines[row - 1]);
    if (rowCount >= row && serviceFactory) {
        auto telephony = serviceFactory->getServiceByType<FennicUnified::TelephonyService>();
        if (telephony)
            telephony->startCall(rows_[row - 1].second,
                                 addinkit::TelephonyUtils::getStartCallWithVideo(serviceFactory));
    }
    DIALOG_LOG(kLevelDebug, kMultipleSource, function, "Destroy window after call is made.");
    DestroyWindow();
    return 0;
}

LRESULT OstwickMultiplePhonesDialog::OnClose() {
    DIALOG_LOG(kLevelInfo, kMultipleSource, "OstwickMultiplePhonesDialog::OnClose",
               "MuliplePhonesDialog window closed.");
    DestroyWindow();
    return 0;
}

LRESULT OstwickMultiplePhonesDialog::OnDestroy() {
    DIALOG_LOG(kLevelInfo, kMultipleSource, "OstwickMultiplePhonesDialog::OnDestroy",
               "MuliplePhonesDialog window destroyed.");
    fireLocalEvent(pluginHost, L"DestroyMultiplePhonesDialogEventName");
    return 0;
}

// ---------------------------------------------------------------------------
// No number

NoPhoneDialog::NoPhoneDialog(std::wstring name) : name(std::move(name)) {
    PLUGIN_WLOG(s_dialogLogger, FennicLogLevel(kLevelInfo), kNoPhoneSource,
                "NoPhoneDialog::NoPhoneDialog",
                L"NoPhoneDialog constructor, with entered name:" << this->name);
}

void NoPhoneDialog::InjectDependencies(IPellumPluginHost* host) {
    pluginHost = host;
    DIALOG_LOG(kLevelDebug, kNoPhoneSource, "NoPhoneDialog::InjectDependencies",
               "Injecting dependencies.");
}

BOOL NoPhoneDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         LRESULT& result, DWORD mapId) {
    if (mapId != 0)
        return FALSE;
    switch (message) {
    case WM_INITDIALOG:
        result = OnInitDialog();
        return TRUE;
    case WM_CLOSE:
        result = OnClose();
        return TRUE;
    case WM_DESTROY:
        result = OnDestroy();
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == ostwick_resources::kNoPhoneOkButton) {
            result = OnButtonPressed();
            return TRUE;
        }
        break;
    default:
        break;
    }
    return ChainMessage(window, message, wParam, lParam, result);
}

LRESULT NoPhoneDialog::OnInitDialog() {
    const char function[] = "NoPhoneDialog::OnInitDialog";
    DIALOG_LOG(kLevelInfo, kNoPhoneSource, function, "OnInitDialog - start");
    if (!IsWindow()) {
        DIALOG_LOG(kLevelError, kNoPhoneSource, function,
                   "Failed to initialize 'No Phone' dialog box");
        return 0;
    }
    DIALOG_LOG(kLevelDebug, kNoPhoneSource, function,
               "Window does exist, proceeding with initialization.");
    centre(m_hWnd);
    SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    setMainIcons(pluginHost);
    SetWindowText(text(ostwick_resources::kTextNumberNotFound).c_str());
    textLabel = m_qwilWindow.GetWin(ostwick_resources::kNoPhoneText);
    if (textLabel)
        textLabel->SetText(
            QwilLocalizationHelper::GetLocalizedCString(
                pellum::moduleHandle(), ostwick_resources::kTextCouldNotFindNumber, name)
                .c_str());
    DIALOG_LOG(kLevelDebug, kNoPhoneSource, function, "Strings fetched and window populated.");
    BringWindowToTop();
    return 0;
}

LRESULT NoPhoneDialog::OnClose() {
    DIALOG_LOG(kLevelDebug, kNoPhoneSource, "NoPhoneDialog::OnClose",
               "NoPhoneDialog - on close by -x-.");
    DestroyWindow();
    return 0;
}

LRESULT NoPhoneDialog::OnButtonPressed() {
    DIALOG_LOG(kLevelDebug, kNoPhoneSource, "NoPhoneDialog::OnButtonPressed",
               "NoPhoneDialog - on close by Ok.");
    DestroyWindow();
    return 0;
}

LRESULT NoPhoneDialog::OnDestroy() {
    DIALOG_LOG(kLevelDebug, kNoPhoneSource, "NoPhoneDialog::OnDestroy",
               "NoPhoneDialog - on destroy.");
    fireLocalEvent(pluginHost, L"DestroyNoPhoneDialogEvent");
    return 0;
}

// ---------------------------------------------------------------------------
// About

BOOL AboutDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       LRESULT& result, DWORD mapId) {
    if (mapId != 0)
        return FALSE;
    switch (message) {
    case WM_INITDIALOG:
        result = OnInitDialog();
        return TRUE;
    case WM_DESTROY:
        fireLocalEvent(pluginHost, L"DestroyAboutDialogEvent");
        result = 0;
        return TRUE;
    case WM_CLOSE:
        DestroyWindow();
        result = 0;
        return TRUE;
    default:
        return ChainMessage(window, message, wParam, lParam, result);
    }
}

LRESULT AboutDialog::OnInitDialog() {
    const char function[] = "AboutDialog::OnInitDialog";
    if (!IsWindow()) {
        if (pluginHost && pluginHost->logEnabled(1))
            pluginHost->log(1, kAboutSource, __LINE__, function,
                            L"Failed to initialize about dialog box");
        return 0;
    }
    centre(m_hWnd);
    SetWindowPos(HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    DIALOG_LOG(kLevelInfo, kAboutSource, function, "Retrieving Pellum version.");

    PellumVersionInfo version{};
    PellumVersionDate date{};
    if (pluginHost)
        pluginHost->getVersionInfo(&version, &date);
    std::wstring versionText = std::to_wstring(version.major) + L"." +
                               std::to_wstring(version.minor) + L"." +
                               std::to_wstring(version.revision);
    versionLabel = m_qwilWindow.GetWin(ostwick_resources::kVersionLabel);
    if (versionLabel)
        versionLabel->SetText(QwilLocalizationHelper::GetLocalizedCString(
                                  pellum::moduleHandle(), ostwick_resources::kTextVersionBuild,
                                  versionText, std::to_wstring(version.build))
                                  .c_str());

    LANGID language = pluginHost ? pluginHost->getLanguageId() : 0;
    std::wstring address = L"res://" +
                           pellumutils::SystemUtils::GetDLLName(pellum::moduleHandle()) + L"/" +
                           pellumutils::getLanguageFileName(language, L"IDR_HTML_LEGAL");
    browser_ = std::make_unique<addinkit::InetBrowser>();
    browser_->initBrowserControl();
    browser_->navigateToContent(
        AT::CQwilWindowHelper::FindControl(m_hWnd, ostwick_resources::kBrowserHost), m_hWnd,
        address, std::wstring(), std::wstring(), nullptr);
    browser_->hideHorizontalScrollbar();

    setMainIcons(pluginHost);
    const wchar_t* application = pluginHost ? pluginHost->getApplicationName() : nullptr;
    SetWindowText(QwilLocalizationHelper::GetLocalizedCString(
                      pellum::moduleHandle(), ostwick_resources::kTextAbout,
                      std::wstring(application ? application : L""))
                      .c_str());
    return 0;
}

template class OstwickDialog<OstwickMultiplePhonesDialog>;
template class OstwickDialog<NoPhoneDialog>;
template class OstwickDialog<AboutDialog>;
