// The built plugin file with GStreamer's command-line tools: the inspection
// tool lists its factories, and a pipeline runs a 1 kHz sine through the
// converter into a file.
#include "gst_test_env.h"
#include "signal_measure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(GstTools, InspectListsTheFactoriesOfThePluginFile) {
    const ToolResult r = RunTool({"gst-inspect-1.0", TestBinDir() + "/libruvoaudio.so"});
    ASSERT_TRUE(r.exited_zero) << r.err;
    for (const char* line :
         {"ruvoaudioconvert: HARNVIK TELECOM Audio Converter and Resampler",
          "ruvodtmfadd: HARNVIK TELECOM DTMFAdder",
          "ruvoqeltravad: QELTRA Voice Activity Detection",
          "dravonvad: DRAVON Voice Activity Detector", "\"HARNVIK Audio Elements\"", "10 elements"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(GstTools, InspectFindsAFactoryByNameWithRankNone) {
    const ToolResult r = RunTool({"gst-inspect-1.0", "ruvoaudioconvert"});
    ASSERT_TRUE(r.exited_zero) << r.err;
    EXPECT_NE(r.out.find("none (0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RuvoAudioconvert"), std::string::npos) << r.out;
}

TEST(GstTools, InspectShowsTheDetectorWithItsThreePads) {
    const ToolResult r = RunTool({"gst-inspect-1.0", "dravonvad"});
    ASSERT_TRUE(r.exited_zero) << r.err;
    for (const char* text : {"DravonVad", "none (0)", "src_nonspeech", "enabled"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// Quiet noise through the detector: once its start-up is over, the audio is
// judged non-speech and comfort-noise frames of 11 bytes reach the file. The
// two sinks do not wait for each other to preroll (one of them gets nothing
// for a long time).
TEST(GstTools, LaunchPipelineThroughTheDetector) {
    ScratchDir dir;
    const std::string speech = dir.File("speech.raw");
    const std::string cn = dir.File("cn.raw");
    const ToolResult r = RunTool({"gst-launch-1.0",
                                  "-q",
                                  "audiotestsrc",
                                  "num-buffers=300",
                                  "samplesperbuffer=480",
                                  "wave=white-noise",
                                  "volume=0.01",
                                  "!",
                                  "audio/x-raw,format=F32LE,rate=48000,channels=1",
                                  "!",
                                  "dravonvad",
                                  "name=v",
                                  "v.src",
                                  "!",
                                  "filesink",
                                  "async=false",
                                  "location=" + speech,
                                  "v.src_nonspeech",
                                  "!",
                                  "audio/CN,width=8,rate=8000",
                                  "!",
                                  "filesink",
                                  "async=false",
                                  "location=" + cn});
    ASSERT_TRUE(r.exited_zero) << r.err;
    const std::string frames = ReadFile(cn);
    EXPECT_GT(frames.size(), 0u);
    EXPECT_EQ(frames.size() % 11, 0u);
    const std::string audio = ReadFile(speech);
    EXPECT_EQ(audio.size() % 1920, 0u);
    EXPECT_LT(audio.size(), 300u * 1920) << "the non-speech audio is dropped";
}

TEST(GstTools, LaunchPipelineThroughTheConverter) {
    ScratchDir dir;
    const std::string out = dir.File("out.raw");
    const ToolResult r =
        RunTool({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=20", "samplesperbuffer=480",
                 "freq=1000", "volume=0.5", "!", "audio/x-raw,format=F32LE,rate=48000,channels=1",
                 "!", "ruvoaudioconvert", "!", "audio/x-raw,format=S16LE,rate=16000,channels=2",
                 "!", "filesink", "location=" + out});
    ASSERT_TRUE(r.exited_zero) << r.err;
    const std::string data = ReadFile(out);
    // 20 buffers of 10 ms: 160 stereo frames of 16 bits each.
    ASSERT_EQ(data.size(), 20u * 160 * 2 * 2);
    std::vector<float> left;
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        int16_t l = 0;
        int16_t r16 = 0;
        memcpy(&l, data.data() + i, 2);
        memcpy(&r16, data.data() + i + 2, 2);
        EXPECT_EQ(l, r16);
        left.push_back(l / 32767.0f);
    }
    const ToneFit fit =
        FitTone(left.data() + 160, static_cast<int>(left.size()) - 160, 1000.0, 16000.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
    EXPECT_LT(fit.thd_n_db(), -60.0);
}

} // namespace
