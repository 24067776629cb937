// The click-to-call plugin DLL's COM module: one class, the plugin.
#include "DialLinkPlugin.h"

#include <pellum/PluginModule.h>

DEFINE_GUID_CONSTANT(CLSID_DialLinkPlugin, "3F7757B0-FD67-4696-96F1-DDC585E7E76A");

PELLUM_PLUGIN_MODULE(DialLinkPlugin, CLSID_DialLinkPlugin)
