// The utility library: every header of it.
#pragma once

#include <mtgutil/chain.h>
#include <mtgutil/convert.h>
#include <mtgutil/fs.h>
#include <mtgutil/text.h>
#include <mtgutil/trace.h>
#include <mtgutil/url.h>
#include <mtgutil/xml.h>
