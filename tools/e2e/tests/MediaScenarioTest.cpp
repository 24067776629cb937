// The media scenario on this test's private simulated machine, in real
// time: the scenario holds the simulated devices' time back while the
// sanitizer build of the audio chain falls behind on a loaded machine, so
// that the call runs slower rather than starved. Every step must pass its
// bounds.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

using e2etest::readFile;

TEST(MediaScenario, EveryFigureWithinItsBound) {
    const std::string account = win32testing::machineRoot() + "/media-account.txt";
    // The leak checker stays off for the scenario: GLib keeps the first
    // block of its quark table once a process has made more than 2048
    // quarks (as loading GStreamer's plugins does). The plugin's own leaks
    // are checked by its tests.
    // GST_PLUGIN_PATH as a media engineer sets it for gst-launch-1.0 (the
    // build's plugin folder): GStreamer scans only plugins.
    const std::string line = "ASAN_OPTIONS=detect_leaks=0 OSTWICK_TIME_SCALE=1 "
                             "GST_PLUGIN_PATH='" RUVO_PLUGIN_DIR "' '" +
                             win32testing::programFolder() + "/media-scenario' > '" + account +
                             "' 2>&1";
    const int status = std::system(line.c_str());
    const std::string text = readFile(account);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(e2etest::expectEveryStepOk(
        text,
        {"Prepare the simulated audio devices",
         "A call over the simulated devices, with no warning on the bus",
         "Echo reduction during far-end speech", "Far-end-only blocks go to the non-speech pad",
         "Near-end speech goes to the speech pad", "Buffers and timestamps contiguous"}));
    // The machine keeps what the scenario prepared, for gst-launch-1.0.
    const std::string conf = readFile(win32testing::machineRoot() + "/machine.conf");
    EXPECT_NE(conf.find("audio.microphone.echo_path = media/echo-path.wav"), std::string::npos);
    EXPECT_NE(conf.find("audio.microphone.near_end = media/near-end.wav"), std::string::npos);
}

} // namespace
