// Property keys of devices and audio endpoints. C++.
#pragma once

#include <propsys.h>

// The endpoint's name as shown to users, e.g. "Speakers (USB Audio)"
// (VT_LPWSTR).
DEFINE_PROPERTYKEY_CONSTANT(PKEY_Device_FriendlyName, "A45C254E-DF1C-4EFD-8020-67D146A850E0", 14);
// The adapter's name, e.g. "USB Audio" (VT_LPWSTR).
DEFINE_PROPERTYKEY_CONSTANT(PKEY_DeviceInterface_FriendlyName,
                            "026E516E-B814-414B-83CD-856D6FEF4822", 2);
