// The built plugin file with GStreamer's command-line tools: the inspection
// tool lists its factories, and pipelines run a sine through the converter
// into a file.
#include "gst_test_env.h"
#include "signal_measure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(GstTools, InspectListsTheFactoriesOfThePluginFile) {
    const ToolResult r = RunTool({"gst-inspect-1.0", PluginDir() + "/libruvoaudio.so"});
    ASSERT_TRUE(r.exited_zero) << r.err;
    for (const char* line :
         {"ruvoaudioconvert: HARNVIK TELECOM Audio Converter and Resampler",
          "ruvodtmfadd: HARNVIK TELECOM DTMFAdder",
          "ruvoqeltravad: QELTRA Voice Activity Detection",
          "dravonvad: DRAVON Voice Activity Detector", "duplexaudiosrc: Duplex Audio Source",
          "duplexaudiosink: Duplex Audio Sink", "\"HARNVIK Audio Elements\"", "12 elements"})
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

// Buffers of about 1 ms (audiotestsrc flags only its first one DISCONT)
// through the converter into a WAV file: the file holds the whole 4 s at
// the tone's level.
TEST(GstTools, LaunchSmallBuffersThroughTheConverterIntoAWavFile) {
    ScratchDir dir;
    const std::string out = dir.File("out.wav");
    const ToolResult r =
        RunTool({"gst-launch-1.0", "-q", "audiotestsrc", "samplesperbuffer=50", "num-buffers=3840",
                 "!", "audio/x-raw,rate=48000", "!", "ruvoaudioconvert", "!",
                 "audio/x-raw,rate=16000", "!", "wavenc", "!", "filesink", "location=" + out});
    ASSERT_TRUE(r.exited_zero) << r.err;
    const WavFile wav = ReadWav(out);
    ASSERT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.samples.size(), 4u * 16000);
    // audiotestsrc's default: a 440 Hz sine at 0.8, whose RMS past the
    // filters' start (over whole seconds less that start) is 0.8 / sqrt(2).
    const int skip = 160;
    const double rms = Rms(wav.samples.data() + skip, static_cast<int>(wav.samples.size()) - skip);
    EXPECT_NEAR(Db(rms / (0.8 / M_SQRT2)), 0.0, 0.1);
}

// A duplex pipeline over the test device: a tone into the sink while the
// source's buffers go into a file.
TEST(GstTools, LaunchDuplexPipelineOverTheTestDevice) {
    ScratchDir dir;
    const std::string out = dir.File("mic.raw");
    const ToolResult r =
        RunTool({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=100", "samplesperbuffer=480",
                 "freq=500", "!", "audio/x-raw,format=F32LE,rate=48000,channels=1", "!",
                 "duplexaudiosink", "use-test-device=true", "duplexaudiosrc",
                 "use-test-device=true", "num-buffers=50", "!", "filesink", "location=" + out});
    ASSERT_TRUE(r.exited_zero) << r.err;
    EXPECT_EQ(ReadFile(out).size(), 50u * 1920);
}

// The engine's test device plays its 800 Hz tone into the source's buffers.
// Each 10 ms buffer holds eight whole periods and is measured on its own; on
// a loaded machine a capture read of the engine may time out and give a
// silent block, so most buffers, not all, must carry the tone.
TEST(GstTools, LaunchDuplexSourceOverTheTestDeviceGivesTheTone) {
    ScratchDir dir;
    const std::string out = dir.File("mic.raw");
    // No cycle is skipped for being late.
    g_setenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS", "0", TRUE);
    const ToolResult r = RunTool({"gst-launch-1.0", "-q", "duplexaudiosrc", "use-test-device=true",
                                  "num-buffers=150", "!", "filesink", "location=" + out});
    g_unsetenv("ZELMOR_AUDIO_SKIP_PROCESS_WHEN_LATE_NANOSECONDS");
    ASSERT_TRUE(r.exited_zero) << r.err;
    const std::string data = ReadFile(out);
    ASSERT_EQ(data.size(), 150u * 1920);
    std::vector<float> mic(data.size() / 4);
    memcpy(mic.data(), data.data(), data.size());
    // The last second, after the engine's start.
    int toned = 0;
    for (size_t b = 50; b < 150; b++) {
        const ToneFit fit = FitTone(mic.data() + b * 480, 480, 800.0, 48000.0);
        if (fit.amplitude > 0.01 && fit.thd_n_db() < -20.0)
            toned++;
    }
    EXPECT_GE(toned, 80);
}

} // namespace
