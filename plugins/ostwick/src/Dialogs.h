// The plugin's three windows: the multiple-numbers window, the About window
// and the no-number window. Each object outlives its window and is deleted
// by the plugin when the window's local event arrives.
#pragma once

#include <addinhost/IPellumPluginHost.h>
#include <addinkit/InetBrowser.h>
#include <qwil/Qwil.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace FennicUnified {
class ServiceFactory;
}
class OstwickPlugin;

// The dialog base the three share: the toolkit's dialog with the window's
// icons taken from the host's "MainIcon".
template <class T>
class OstwickDialog : public AT::CQwilDialogImpl<T, ATL::CWindow, AT::CQwilWindow> {
protected:
    // Sets the large and small icons when the host has both.
    void setMainIcons(IPellumPluginHost* host);
};

class OstwickMultiplePhonesDialog : public OstwickDialog<OstwickMultiplePhonesDialog> {
public:
    using Row = std::pair<std::wstring, std::string>; // category, number

    // Rows in the order work, mobile, home, other; empty numbers are left out.
    OstwickMultiplePhonesDialog(const std::string& work, const std::string& home,
                                const std::string& mobile, const std::string& other,
                                bool hideLabels,
                                std::shared_ptr<std::vector<std::string>> contactDetails);
    virtual ~OstwickMultiplePhonesDialog() = default;

    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;

    void setHost(IPellumPluginHost* host) { pluginHost = host; }
    void setServiceFactory(FennicUnified::ServiceFactory* factory) { serviceFactory = factory; }
    const std::vector<Row>& rows() const { return rows_; }

    LRESULT OnInitDialog();
    LRESULT OnClose();
    LRESULT OnDestroy();
    LRESULT OnLBL1Call() { return callRow(1); }
    LRESULT OnLBL2Call() { return callRow(2); }
    LRESULT OnLBL3Call() { return callRow(3); }
    LRESULT OnLBL4Call() { return callRow(4); }

private:
    LRESULT callRow(int row);

    AT::CQwilWin* numberLabels[4] = {};
    AT::CQwilWin* categoryLabels[4] = {};
    AT::CQwilWin* callButtons[4] = {};
    AT::CQwilWin* rowButtons[4] = {};
    AT::CQwilWin* picture = nullptr;
    AT::CQwilWin* nameLabel = nullptr;
    AT::CQwilWin* emailLabel = nullptr;
    AT::CQwilWin* rowsPanel = nullptr;
    int rowCount = 0;
    std::vector<Row> rows_;
    std::shared_ptr<std::vector<std::string>> contactDetails;
    IPellumPluginHost* pluginHost = nullptr;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
};

class AboutDialog : public OstwickDialog<AboutDialog> {
public:
    AboutDialog(IPellumPluginHost* host, OstwickPlugin* plugin)
        : pluginHost(host), plugin(plugin) {}
    virtual ~AboutDialog() = default;

    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;
    LRESULT OnInitDialog();

    const addinkit::InetBrowser* browser() const { return browser_.get(); }

private:
    IPellumPluginHost* pluginHost;
    OstwickPlugin* plugin;
    AT::CQwilWin* versionLabel = nullptr;
    std::unique_ptr<addinkit::InetBrowser> browser_;
};

class NoPhoneDialog : public OstwickDialog<NoPhoneDialog> {
public:
    explicit NoPhoneDialog(std::wstring name);
    virtual ~NoPhoneDialog() = default;

    void InjectDependencies(IPellumPluginHost* host);
    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;

    LRESULT OnInitDialog();
    LRESULT OnClose();
    LRESULT OnButtonPressed();
    LRESULT OnDestroy();

private:
    IPellumPluginHost* pluginHost = nullptr;
    std::wstring name;
    AT::CQwilWin* textLabel = nullptr;
};
