// The chat menu plugin DLL's COM module: one class, the plugin.
#include "IMOstwickPlugin.h"

#include <pellum/PluginModule.h>

DEFINE_GUID_CONSTANT(CLSID_IMOstwickPlugin, "A32F2FBA-5E2D-40DF-9EE1-7E71674A6C3A");

PELLUM_PLUGIN_MODULE(IMOstwickPlugin, CLSID_IMOstwickPlugin)
