// Export marker of the core utilities library.
#pragma once

#define TORVICOREUTILS_API __attribute__((visibility("default")))
