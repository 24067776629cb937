// A private simulated machine for every test program (ostwick_add_test links
// compat_test_machine into each one).
//
// Before main the program makes a temporary machine root,
// "$TMPDIR/ostwick-test-XXXXXX" (/tmp without TMPDIR), whose HKEY_LOCAL_MACHINE
// is writable, and exports it as OSTWICK_MACHINE_ROOT; it exports
// XDG_RUNTIME_DIR and TMPDIR as the root's folders "runtime" and "tmp", so
// that the runtime folder of every machine its processes run on and their
// temporary files are within the root. The root goes, with all of that,
// when the program exits. A child that runs a mode of its
// program (win32_testing.h) keeps its parent's machine unless it was started
// on a machine of its own. A program asked to list its tests
// (--gtest_list_tests, as the build's test discovery asks) makes no machine:
// a listing touches none.
#pragma once

#include <string>

namespace testmachine {

// The machine root the program and its children run on.
inline constexpr const char* kMachineVariable = "OSTWICK_MACHINE_ROOT";
// Set in a child that runs a mode of its program, to the mode's name.
inline constexpr const char* kChildVariable = "OSTWICK_TEST_CHILD";
// Set for a child that makes a private machine of its own.
inline constexpr const char* kOwnMachineVariable = "OSTWICK_TEST_OWN_MACHINE";

// Whether this run only lists the program's tests.
bool listingTests();
// This program's machine root (its parent's for a child on its parent's
// machine); empty while the program lists its tests.
const std::string& root();
// Removes the machine this process made, if it made one (a child on a
// machine of its own, before it ends with _exit).
void removeOwnMachine();

} // namespace testmachine
