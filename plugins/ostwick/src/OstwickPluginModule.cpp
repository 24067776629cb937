// The plugin DLL's COM module: one class, the main client plugin.
#include "OstwickPlugin.h"

#include <pellum/PluginModule.h>

DEFINE_GUID_CONSTANT(CLSID_OstwickPlugin, "C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0");

PELLUM_PLUGIN_MODULE(OstwickPlugin, CLSID_OstwickPlugin)
