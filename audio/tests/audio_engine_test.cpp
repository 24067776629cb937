// The audio engine: the device check's decisions, the headroom rule, the
// canceller wrapper, and whole steps over the test device and the simulated
// DirectSound and WASAPI back-ends.
#include "engine_log_capture.h"

#include "aec_control.h"
#include "audio_instance.h"
#include "audio_io.h"
#include "engine_gst.h"
#include "headroom_control.h"
#include "scripted_device.h"

#include <media/control.h>
#include <media/endpoint_control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kCount = 480;

AudioIOSettings Defaults() {
    AudioIOSettings s;
    audio_instance_init_settings(&s);
    return s;
}

// A 480-sample block with `loud` samples at 1.5 and the rest at 0.25.
std::vector<float> ClippingBlock(int loud) {
    std::vector<float> v(kCount, 0.25f);
    for (int i = 0; i < loud; i++)
        v[i] = 1.5f;
    return v;
}

struct Step {
    std::vector<float> far = std::vector<float>(kCount, 0.0f);
    std::vector<float> out = std::vector<float>(kCount, -7.0f);
};

} // namespace

TEST(AudioDeviceCheck, ChangeDecisionTable) {
    struct Case {
        const char* requested;
        const char* last;
        const char* default_name;
        bool changed;
    } cases[] = {
        {"", "", "Speakers", false},
        {"Speakers", "", "Speakers", false}, // the default by its name
        {"Headset", "", "Speakers", true},
        {"Headset", "Headset", "Speakers", false},
        {"", "Headset", "Speakers", true},
        {"Speakers", "Headset", "Speakers", true},
        {"headset", "Headset", "Speakers", true}, // byte comparison
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioDeviceChanged(c.requested, c.last, c.default_name), c.changed)
            << c.requested << " after " << c.last;

    struct Open {
        bool changed, open;
        int blocked;
        bool opens;
    } opens[] = {
        {true, true, 1, true},    {true, false, 1, true},  {false, false, 0, true},
        {false, false, 1, false}, {false, true, 0, false}, {false, true, 1, false},
    };
    for (const Open& o : opens)
        EXPECT_EQ(AudioDeviceShouldOpen(o.changed, o.open, o.blocked), o.opens)
            << o.changed << o.open << o.blocked;
}

TEST(HeadroomControl, SequenceTable) {
    struct Update {
        float level;
        bool apply;
        float headroom;
    };
    struct Case {
        const char* what;
        float initial, floor;
        std::vector<Update> updates;
    } cases[] = {
        {"a low level raises by 10 once per 150 ms window",
         20,
         20,
         {{5, true, 30}, {5, false, 30}, {5, false, 30}}},
        {"far too much headroom and a collapsing level: re-applied, unchanged",
         65,
         20,
         {{10, true, 65}}},
        {"a level far above the headroom: re-applied, unchanged", 20, 10, {{90, true, 20}}},
        {"a steady level near the headroom changes nothing", 20, 10, {{15, false, 20}}},
    };
    for (const Case& c : cases) {
        HeadroomControl h(10, c.initial, c.floor);
        for (const Update& u : c.updates) {
            EXPECT_EQ(h.Update(u.level), u.apply) << c.what;
            EXPECT_FLOAT_EQ(h.Current(), u.headroom) << c.what;
        }
    }

    // The next raise waits for the next 150 ms tick (after 16 steps).
    HeadroomControl raise(10, 20, 20);
    int raises = 0;
    for (int step = 1; step <= 16; step++) {
        if (raise.Update(5)) {
            raises++;
            EXPECT_TRUE(step == 1 || step == 16) << step;
        }
    }
    EXPECT_EQ(raises, 2);
    EXPECT_FLOAT_EQ(raise.Current(), 40.0f);

    // Falling to the target happens only on the 10 s tick (step 1001).
    HeadroomControl fall(10, 50, 10);
    for (int step = 1; step <= 1000; step++)
        ASSERT_FALSE(fall.Update(45)) << step;
    EXPECT_TRUE(fall.Update(45));
    EXPECT_FLOAT_EQ(fall.Current(), 15.0f); // 50 - 45 + 10
}

TEST(AecControl, WithoutACancellerTheSignalsPassThrough) {
    AecControl control([](int) -> aec* { return nullptr; });
    EXPECT_FALSE(control.Active());
    std::vector<float> far(kCount, 0.5f), mic(kCount, -0.25f), speaker(kCount), out(kCount);
    control.SetDelay(40.0f);
    EXPECT_EQ(control.Process(far.data(), mic.data(), speaker.data(), out.data(), kCount), 1);
    EXPECT_EQ(speaker, far);
    EXPECT_EQ(out, mic);

    AecControl real;
    EXPECT_TRUE(real.Active());
    real.Reset();
    EXPECT_TRUE(real.Active());
}

TEST(AudioInstance, NullHandleLogsAndResetsTheSettings) {
    EngineLogCapture log;
    AudioIOSettings s = Defaults();
    audio_copy_text(s.capture_device, sizeof s.capture_device, "Mic");
    s.capture_error.error = 2;
    s.use_aec = 0;
    std::vector<float> out(kCount, 3.0f), far(kCount, 0.0f);
    audio_instance_process_float(nullptr, far.data(), out.data(), kCount, 1, 0, &s);
    const AudioIOSettings d = Defaults();
    EXPECT_STREQ(s.capture_device, "");
    EXPECT_EQ(s.capture_error.error, 0);
    EXPECT_EQ(s.use_aec, d.use_aec);
    EXPECT_EQ(out, std::vector<float>(kCount, 3.0f));
    EXPECT_EQ(audio_instance_init_io(nullptr, &s), 0);
    audio_instance_deinit_io(nullptr);
    audio_instance_handle_any_errors(nullptr, &s);
    audio_instance_destroy(nullptr);
    for (const char* line :
         {"audio_instance_process_float:: instance = NULL",
          "audio_instance_init_io:: instance = NULL", "audio_instance_deinit_io:: instance = NULL",
          "audio_instance_handle_any_errors:: instance = NULL",
          "audio_instance_destroy:: instance = NULL"})
        EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, line)) << line;
}

// Steps over the test device, paced by the system clock.
class EngineOverTestDevice : public ::testing::Test {
protected:
    void SetUp() override { InitEngineGst(); }
    void TearDown() override {
        if (instance_)
            audio_instance_destroy(instance_);
    }
    void Create() {
        instance_ = audio_instance_create(nullptr, 10, 1, nullptr);
        ASSERT_NE(instance_, nullptr);
    }
    void Run(Step& step, int channels = 1) {
        audio_instance_process_float(instance_, step.far.data(), step.out.data(), kCount, channels,
                                     0, &settings_);
    }
    AudioIO* io() { return *reinterpret_cast<AudioIO**>(instance_); }

    audio_instance* instance_ = nullptr;
    AudioIOSettings settings_ = Defaults();
};

TEST_F(EngineOverTestDevice, ClosedDevicesGiveSilenceAndTimings) {
    EngineLogCapture log;
    Create();
    audio_copy_text(settings_.capture_device, AUDIO_TEXT_LEN, "please_return_false");
    audio_copy_text(settings_.playout_device, AUDIO_TEXT_LEN, "please_return_false");
    Step step;
    step.far.assign(kCount, 0.5f);
    settings_.aio_capture = settings_.aio_process = settings_.aio_cleanup = -1;
    Run(step);
    EXPECT_EQ(step.out, std::vector<float>(kCount, 0.0f));
    EXPECT_FALSE(io()->capture_open());
    EXPECT_FALSE(io()->playout_open());
    for (int64_t t : {settings_.aio_init, settings_.aio_capture, settings_.aio_process,
                      settings_.aio_playout, settings_.aio_cleanup})
        EXPECT_GE(t, 0);
    // Both failures are handed over as open-failed, with the step's delays
    // taken from the headrooms.
    EXPECT_EQ(settings_.capture_error.error, AUDIO_ERROR_OPEN_FAILED);
    EXPECT_EQ(settings_.playout_error.error, AUDIO_ERROR_OPEN_FAILED);
    EXPECT_FLOAT_EQ(settings_.mic_delay, io()->capture_headroom().Current());
    EXPECT_FLOAT_EQ(settings_.speaker_delay, io()->playout_headroom().Current());
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "Failed to open Inputdevice please_return_false"));
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "Failed to open Outputdevice please_return_false"));
}

TEST_F(EngineOverTestDevice, AFailedOpenWaitsWhileReopeningIsBlocked) {
    EngineLogCapture log;
    Create();
    audio_copy_text(settings_.capture_device, AUDIO_TEXT_LEN, "please_return_false");
    Step step;
    Run(step);
    EXPECT_EQ(settings_.capture_error.error, AUDIO_ERROR_OPEN_FAILED);
    EXPECT_STREQ(settings_.capture_error.error_details, "Failed to open capture device");
    // The controller blocks reopening: the same name is not tried again,
    // however many steps run.
    settings_.capture_error.reopen_blocked = 1;
    for (int i = 0; i < 5; i++)
        Run(step);
    EXPECT_EQ(log.Count("Failed to open Inputdevice"), 1);
    // Unblocked, the next check tries the same name again.
    settings_.capture_error.reopen_blocked = 0;
    Run(step);
    EXPECT_EQ(log.Count("Failed to open Inputdevice"), 2);
    // Another name is tried at once, blocked or not, and opens.
    settings_.capture_error.reopen_blocked = 1;
    audio_copy_text(settings_.capture_device, AUDIO_TEXT_LEN, "");
    Run(step);
    EXPECT_TRUE(io()->capture_open());
    EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "Opened Inputdevice "));
}

TEST_F(EngineOverTestDevice, FarEndStreamsAreAddedAfterTheOffset) {
    Create();
    audio_copy_text(settings_.capture_device, AUDIO_TEXT_LEN, "please_return_false");
    settings_.use_aec = 1;
    // Two interleaved streams of 2 + 480 frames; the first two are skipped.
    std::vector<float> far((2 + kCount) * 2);
    for (int i = 0; i < 2 + kCount; i++) {
        far[i * 2] = i < 2 ? 9.0f : 0.25f;
        far[i * 2 + 1] = i < 2 ? 9.0f : 0.125f;
    }
    std::vector<float> out(kCount);
    audio_instance_process_float(instance_, far.data(), out.data(), kCount, 2, 2, &settings_);
    // Nothing reaches the microphone path from the far end.
    EXPECT_EQ(out, std::vector<float>(kCount, 0.0f));
    // channels 0: a silent loudspeaker block, and no read of far_end.
    audio_instance_process_float(instance_, nullptr, out.data(), kCount, 0, 0, &settings_);
    EXPECT_EQ(out, std::vector<float>(kCount, 0.0f));
}

TEST_F(EngineOverTestDevice, DumpsAtLevel600) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ruvo-dumps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    audio_set_dump_directory(dir.c_str());
    {
        EngineLogCapture log(AUDIO_LOG_DEBUG);
        Create();
        Step step;
        for (int i = 0; i < 4; i++)
            Run(step);
        audio_instance_destroy(instance_);
        instance_ = nullptr;
        EXPECT_TRUE(log.Logged(AUDIO_LOG_DEBUG, "for periodically dumping audioio statistics."));
    }
    for (const char* raw :
         {"mInFromNetwork.raw", "mOutToSpeaker.raw", "mInFromMic.raw", "mOutToNetwork.raw"})
        EXPECT_EQ(std::filesystem::file_size(dir / raw), 4u * kCount * sizeof(float)) << raw;
    // 40.0, then a pair every second step.
    std::ifstream stats(dir / "audiostatistics.dat", std::ios::binary);
    std::vector<float> values(8, -1.0f);
    stats.read(reinterpret_cast<char*>(values.data()), values.size() * sizeof(float));
    EXPECT_EQ(stats.gcount(), static_cast<std::streamsize>(5 * sizeof(float)));
    EXPECT_FLOAT_EQ(values[0], 40.0f);
    audio_set_dump_directory("");
    std::filesystem::remove_all(dir);
}

namespace {

struct Listed {
    std::vector<std::pair<std::string, int>> devices;
    static void Add(const char* name, int is_default, void* self) {
        static_cast<Listed*>(self)->devices.emplace_back(name, is_default);
    }
};

// Lists both directions of the back-end this machine's Windows version
// selects; args: the expected log line, the default capture name, the
// default playout name.
WIN32_TEST_CHILD(listDevices) {
    EngineLogCapture log;
    InitEngineGst();
    if (CompatMedia_RegisterAudioClasses() != S_OK)
        return 6;
    Listed capture, playout;
    if (!audio_instance_list_capture_devices(&Listed::Add, &capture) ||
        !audio_instance_list_playout_devices(&Listed::Add, &playout))
        return 2;

    if (!log.Logged(AUDIO_LOG_INFO, args[0]))
        return 3;
    auto hasDefault = [](const Listed& l, const std::string& name) {
        for (const auto& d : l.devices) {
            if (d.second == 1)
                return d.first == name;
        }
        return false;
    };
    if (!hasDefault(capture, args[1]))
        return 4;
    if (!hasDefault(playout, args[2]))
        return 5;
    return 0;
}

} // namespace

TEST(AudioDeviceListing, TheWindowsVersionChoosesTheBackEnd) {
    struct Case {
        const char* version;
        const char* line;
        const char* capture;
        const char* playout;
    } cases[] = {
        {"6.1.7601", "Detected Windows Vista / 7. Using WASAPI.", "Microphone (Simulated Audio)",
         "Speakers (Simulated Audio)"},
        // The default voice devices.
        {"5.1.2600", "Detected Windows XP. Using DirectSound.",
         "Headset Microphone (Simulated USB Audio)", "Headset Earphone (Simulated USB Audio)"},
    };
    for (const Case& c : cases) {
        char root[] = "/tmp/ostwick-listing-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        std::ofstream(std::string(root) + "/machine.conf")
            << "windows.version = " << c.version << "\n";
        EXPECT_EQ(win32testing::spawnChild("listDevices", {c.line, c.capture, c.playout},
                                           {{"OSTWICK_MACHINE_ROOT", root}})
                      .wait(),
                  0)
            << c.version;
        std::filesystem::remove_all(root);
    }
}

// Steps over a scripted device: exact data, no pacing.
class EngineOverScriptedDevice : public ::testing::Test {
protected:
    void SetUp() override {
        InitEngineGst();
        auto owned = std::make_unique<ScriptedDevice>();
        device_ = owned.get();
        io_ = std::make_unique<AudioIO>(nullptr, 10, std::move(owned));
        settings_.use_acc = 0;
        settings_.use_agc = 0;
    }
    void Run(Step& step) {
        io_->Process(step.far.data(), step.out.data(), kCount, 1, 0, &settings_);
    }

    ScriptedDevice* device_ = nullptr;
    std::unique_ptr<AudioIO> io_;
    AudioIOSettings settings_ = Defaults();
};

TEST_F(EngineOverScriptedDevice, CancellerWithThePlayoutClosedPassesTheMicrophone) {
    device_->playout_fails = true;
    device_->mic.assign(1, std::vector<float>(kCount, 0.125f));
    settings_.use_aec = 1;
    Step step;
    step.far.assign(kCount, 0.5f);
    Run(step);
    EXPECT_TRUE(io_->capture_open());
    EXPECT_FALSE(io_->playout_open());
    EXPECT_EQ(step.out, std::vector<float>(kCount, 0.125f));
}

TEST_F(EngineOverScriptedDevice, TheCancellerRunsWithBothDevicesOpen) {
    // A far-end tone played and heard back at the microphone: the canceller
    // takes the echo out once it has converged, and the loudspeaker gets the
    // limiter's 240-sample delay.
    settings_.use_aec = 1;
    Step step;
    for (int i = 0; i < kCount; i++)
        step.far[i] = 0.25f * std::sin(i * 2 * M_PI * 500 / 48000);
    double first = 0, last = 0;
    for (int n = 0; n < 300; n++) {
        device_->mic.push_back(std::vector<float>(step.far.begin(), step.far.end()));
        Run(step);
        double energy = 0;
        for (float v : step.out)
            energy += v * v;
        (n == 20 ? first : last) = energy;
    }
    ASSERT_TRUE(io_->playout_open());
    EXPECT_LT(last, first * 0.1);
    ASSERT_GE(device_->played.size(), 2u * kCount);
    EXPECT_EQ(device_->played[239], 0.0f);
    EXPECT_NE(device_->played[240 + 10], 0.0f);
}

TEST_F(EngineOverScriptedDevice, SevereClippingResetsTheCancellerAbove432Of480) {
    for (int loud : {432, 433}) {
        EngineLogCapture log;
        device_->mic.assign(1, ClippingBlock(loud));
        settings_.use_aec = 0;
        Step step;
        Run(step);
        int clipped = 0;
        for (float v : step.out) {
            clipped += v == 1.0f;
            EXPECT_LE(v, 1.0f);
        }
        EXPECT_EQ(clipped, loud);
        EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "Clipped " + std::to_string(loud) + " samples."));
        EXPECT_EQ(log.Logged(AUDIO_LOG_FAILURE, "Encountered severe clipping, resetting AEC."),
                  loud == 433)
            << loud;
    }
}

TEST_F(EngineOverScriptedDevice, AnUnreadablePlayoutLevelKeepsTheCallersSpeakerDelay) {
    // The first step opens both directions and reads a playout level of -1.
    device_->playout_level = -1.0f;
    Step step;
    Run(step);
    const float smoothed = settings_.speaker_delay;
    settings_.speaker_delay = 123.0f;
    Run(step);
    EXPECT_FLOAT_EQ(settings_.speaker_delay, 123.0f);
    // Readable again: the smoothed delay is back.
    device_->playout_level = 5.0f;
    Run(step);
    Run(step);
    EXPECT_NE(settings_.speaker_delay, 123.0f);
    EXPECT_NEAR(settings_.speaker_delay, smoothed, 5.0f);
}
