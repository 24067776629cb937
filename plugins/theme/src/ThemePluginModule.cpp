// The plugin DLL's COM module: one class, the branding plugin.
#include "ThemePlugin.h"

#include <pellum/PluginModule.h>

DEFINE_GUID_CONSTANT(CLSID_ThemePlugin, "8CE84ABE-ADF3-4143-8AB2-50FF5538A442");

PELLUM_PLUGIN_MODULE(ThemePlugin, CLSID_ThemePlugin)
