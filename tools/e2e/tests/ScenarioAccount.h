// What the scenario tests share: reading a scenario's account (its printed
// steps) and checking each step's line.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace e2etest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each step is in the account and its line says "ok"; stops at the first
// missing step (a fatal failure: wrap in ASSERT_NO_FATAL_FAILURE).
inline void expectEveryStepOk(const std::string& text, std::initializer_list<const char*> steps) {
    for (const char* step : steps) {
        const size_t at = text.find(step);
        ASSERT_NE(at, std::string::npos) << "step missing: " << step << "\n" << text;
        const size_t end = text.find('\n', at);
        EXPECT_NE(text.substr(at, end - at).find(" ok"), std::string::npos)
            << "step failed: " << step << "\n"
            << text;
    }
}

} // namespace e2etest
