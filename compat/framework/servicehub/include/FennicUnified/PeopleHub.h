// The contact service's library (PeopleHub): takes the person-record sources
// that the main client plugin hands it and gives them to the contact service.
#pragma once

#include <FennicUnified/Services.h>

// Exported by name; the caller may free the library right after the call.
extern "C" void InjectRecordSources(FennicUnified::RecordSources sources);
typedef void (*InjectRecordSourcesFunction)(FennicUnified::RecordSources sources);
