// A private machine root for each test of the logging library: the log file
// and the configuration file live under it, and it is removed afterwards.
#pragma once

#include "FennicLogControl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class MachineRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fenniclogger-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        if (const char* before = std::getenv("OSTWICK_MACHINE_ROOT"))
            programRoot = before;
        setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    }
    // Back on the test program's own machine.
    void TearDown() override {
        if (programRoot)
            setenv("OSTWICK_MACHINE_ROOT", programRoot->c_str(), 1);
        else
            unsetenv("OSTWICK_MACHINE_ROOT");
        std::filesystem::remove_all(root);
        fenniclogger::reconfigure();
    }
    // Writes the configuration file and has the library read it.
    void configure(const std::string& text) {
        std::filesystem::create_directories(root / "config");
        std::ofstream(root / "config" / "fenniclogger.conf") << text;
        fenniclogger::reconfigure();
    }

    std::filesystem::path root;
    std::optional<std::string> programRoot;
};
