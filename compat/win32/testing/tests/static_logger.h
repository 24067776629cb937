// A library that makes its logger in a static initialiser, as the product's
// modules do: it runs before any initialiser of the test program itself.
#pragma once

#define STATIC_LOGGER_API __attribute__((visibility("default")))

// Writes `text` at info level through the library's logger.
STATIC_LOGGER_API void logThroughStaticLogger(const char* text);
