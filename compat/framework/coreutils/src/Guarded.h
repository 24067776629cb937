// Runs work handed to a thread of the core utilities; an exception it throws
// ends only that piece of work, with a line on standard error.
#pragma once

#include <cstdio>
#include <exception>

namespace coreutils_detail {

template <typename F> void runGuarded(F&& work, const char* who) {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: work ended by exception: %s\n", who, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: work ended by exception\n", who);
    }
}

} // namespace coreutils_detail
