// mtgwebcall/Export.h - the visibility of the HTTP helper's exports.
#pragma once

#define MTGWEBCALL_API __attribute__((visibility("default")))
