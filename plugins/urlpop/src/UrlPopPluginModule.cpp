// The plugin DLL's COM module: one class, the browser pop.
#include "UrlPopPlugin.h"

#include <pellum/PluginModule.h>

DEFINE_GUID_CONSTANT(CLSID_UrlPopPlugin, "5944E735-D4EE-44D0-8425-767208993B7B");

PELLUM_PLUGIN_MODULE(UrlPopPlugin, CLSID_UrlPopPlugin)
