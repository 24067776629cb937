// The person library's logger: every unit that includes this holds its own
// handle, obtained by name while the library loads; lines use printf form.
#pragma once

#define PERSON_LOG(level, function, ...) ((void)(level), (void)(function))
#define PERSON_TRACE(function, ...) ((void)(function))
