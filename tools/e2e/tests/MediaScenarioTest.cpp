// The media scenario on this test's private simulated machine, in real
// time: the scenario holds the simulated devices' time back while the
// sanitizer build of the audio chain falls behind on a loaded machine, so
// that the call runs slower rather than starved. Every step must pass its
// bounds. The scenario starts programs and loads plugins that may write
// beside the user's session (the speech synthesiser's sound-server client
// makes a runtime folder): it runs with a home, a temporary folder and a
// runtime folder of its own, where nothing may stay but the runtime folder
// of the machine's objects.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using e2etest::readFile;

TEST(MediaScenario, EveryFigureWithinItsBound) {
    namespace fs = std::filesystem;
    const std::string account = win32testing::machineRoot() + "/media-account.txt";
    const fs::path around = win32testing::machineRoot() + "/around";
    const fs::path home = around / "home", temporary = around / "tmp", runtime = around / "run";
    for (const fs::path& folder : {around, home, temporary, runtime})
        mkdir(folder.c_str(), 0700);
    // The leak checker stays off for the scenario: GLib keeps the first
    // block of its quark table once a process has made more than 2048
    // quarks (as loading GStreamer's plugins does). The plugin's own leaks
    // are checked by its tests.
    // GST_PLUGIN_PATH as a media engineer sets it for gst-launch-1.0 (the
    // build's plugin folder): GStreamer scans only plugins.
    const std::string line = "ASAN_OPTIONS=detect_leaks=0 OSTWICK_TIME_SCALE=1 "
                             "GST_PLUGIN_PATH='" RUVO_PLUGIN_DIR "' HOME='" +
                             home.string() + "' TMPDIR='" + temporary.string() +
                             "' XDG_RUNTIME_DIR='" + runtime.string() + "' '" +
                             win32testing::programFolder() + "/media-scenario' > '" + account +
                             "' 2>&1";
    const int status = std::system(line.c_str());
    const std::string text = readFile(account);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    // Nothing beside the machine but the runtime folder of its objects.
    const std::string objects = (runtime / "ostwick").string();
    std::vector<std::string> left;
    for (const fs::path& folder : {home, temporary, runtime}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string path = entry.path().string();
            if (path != objects && path.rfind(objects + "/", 0) != 0)
                left.push_back(path);
        }
    }
    EXPECT_EQ(left, std::vector<std::string>());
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
