// <ole2.h>: COM and OLE Automation.
#pragma once

#include <objbase.h>
#include <oleauto.h>
