// The window toolkit's resources of a plugin DLL, loaded the same way by
// every plugin that has any: the toolkit set up, the module's "QWILRES.XML"
// (when it carries one), then the layouts and texts in the client's language
// with the plugin's per-language strings file. Missing resources are no
// error. Plugins using it link the toolkit (qwil_dll).
#pragma once

#include <addinhost/IPellumPluginHost.h>
#include <pellum/PluginModule.h>
#include <qwil/Qwil.h>

#include <string>

#pragma GCC visibility push(hidden)
namespace pellum {

inline void loadPluginResources(IPellumPluginHost* host) {
    HMODULE module = moduleHandle();
    AT::CQwilApp::Init(nullptr);
    AT::CQwilApp::SetUseSystemFrame(1);
    AT::CQwilApp::LoadXml(module, L"QWILRES.XML", nullptr, 0, nullptr);
    if (!host)
        return;
    std::wstring stringsPath = languageStringsPath(host->getLanguageId());
    AT::CQwilApp::LoadXml(module, nullptr, host->getLanguageResourceName(), 0, stringsPath.c_str());
}

} // namespace pellum
#pragma GCC visibility pop
