// The device base: open with fault injection and rate validation, error
// records, 16-bit samples, the capture and playout paths at a device rate of
// its own, the capture level keeper and the mixer's microphone volume.
#include "engine_log_capture.h"

#include "device_interface.h"
#include "engine_gst.h"
#include "level_control.h"
#include "signal_measure.h"

#include <media/control.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A device whose slots record their calls and answer as told.
class FakeDevice : public DeviceInterface {
public:
    explicit FakeDevice(const GstStructure* params = nullptr)
        : DeviceInterface(48000, 10, nullptr, params) {}

    int rate = 48000;
    bool rate_call_ok = true;
    bool open_ok = true;
    bool has_default = true;
    int opens = 0;
    int closes = 0;
    std::string opened_name;
    float device_delay = 0.0f;

    bool GetCaptureDeviceSampleRate(int* r) override {
        *r = rate;
        return rate_call_ok;
    }
    bool GetPlayoutDeviceSampleRate(int* r) override {
        *r = rate;
        return rate_call_ok;
    }
    void ClosePlayoutDevice() override { closes++; }
    void CloseCaptureDevice() override { closes++; }

protected:
    bool DeviceOpenPlayout(const char* name) override { return Open(name); }
    bool DeviceOpenCapture(const char* name) override { return Open(name); }
    bool DeviceEnumeratePlayout(DeviceCallback, void*) override { return true; }
    bool DeviceEnumerateCapture(DeviceCallback, void*) override { return true; }
    void DeviceStartPlayout() override {}
    void DeviceStartCapture() override {}
    void DeviceStopPlayout() override {}
    void DeviceStopCapture() override {}
    bool DeviceGetDefaultCaptureName(char* buf, int len) override { return Default(buf, len); }
    bool DeviceGetDefaultPlayoutName(char* buf, int len) override { return Default(buf, len); }
    float DeviceCaptureDelay() override { return device_delay; }

private:
    bool Open(const char* name) {
        opens++;
        opened_name = name;
        return open_ok;
    }
    bool Default(char* buf, int len) {
        if (!has_default)
            return false;
        std::snprintf(buf, static_cast<size_t>(len), "default device");
        return true;
    }
};

struct StructureDeleter {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using Structure = std::unique_ptr<GstStructure, StructureDeleter>;

Structure Params(const char* text) {
    InitEngineGst();
    return Structure(gst_structure_from_string(text, nullptr));
}

bool Open(DeviceInterface& d, bool capture, const char* name = "mic") {
    return capture ? d.OpenCaptureDevice(name) : d.OpenPlayoutDevice(name);
}

} // namespace

TEST(DeviceInterface, InjectedOpenFailures) {
    const struct {
        const char* params; // null: no test parameters
        bool capture;
        std::vector<bool> opens;
    } cases[] = {
        {"p, playout-fail-device-open=(int)2", false, {false, false, true, true}},
        {"p, playout-fail-device-open=(int)-1", false, {false, false, false}},
        {"p, playout-fail-device-open=(int)2", true, {true, true}},
        {"p, capture-fail-device-open=(int)1", true, {false, true}},
        {"p, capture-fail-event-wait-count=(int)3", true, {true}},
        {nullptr, false, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.params ? c.params : "no parameters") +
                     (c.capture ? " capture" : " playout"));
        Structure params = c.params ? Params(c.params) : Structure();
        FakeDevice d(params.get());
        int device_opens = 0;
        for (bool expected : c.opens) {
            EXPECT_EQ(Open(d, c.capture), expected);
            device_opens += expected;
        }
        // An injected failure never reaches the device and records nothing.
        EXPECT_EQ(d.opens, device_opens);
        EXPECT_FALSE(d.HasError(c.capture));
    }
    Structure params = Params("p, capture-fail-event-wait-count=(int)3, "
                              "playout-fail-with-no-data-count=(int)4");
    FakeDevice d(params.get());
    ASSERT_NE(d.capture_faults(), nullptr);
    EXPECT_EQ(d.capture_faults()->event_wait_count, 3);
    EXPECT_EQ(d.playout_faults()->with_no_data_count, 4);
    EXPECT_EQ(d.playout_faults()->device_open, 0);
    EXPECT_EQ(FakeDevice().capture_faults(), nullptr);
}

TEST(DeviceInterface, RateValidation) {
    InitEngineGst();
    const struct {
        int rate;
        bool call_ok;
        bool valid;
    } cases[] = {
        {48000, true, true},  {44100, true, true}, {11025, true, true},   {192000, true, true},
        {12000, true, false}, {0, true, false},    {48000, false, false},
    };
    for (const auto& c : cases) {
        for (bool capture : {true, false}) {
            SCOPED_TRACE(std::to_string(c.rate) + (capture ? " capture" : " playout"));
            FakeDevice d;
            d.rate = c.rate;
            d.rate_call_ok = c.call_ok;
            EXPECT_EQ(Open(d, capture), c.valid);
            EXPECT_EQ(d.opens, 1);
            EXPECT_EQ(d.closes, c.valid ? 0 : 1);
            audio_error_record r;
            ASSERT_EQ(d.TakeError(&r, capture), !c.valid);
            if (!c.valid) {
                EXPECT_EQ(r.error, AUDIO_ERROR_OPEN_FAILED);
                EXPECT_STREQ(r.error_details,
                             capture ? "DeviceInterface::ValidateCaptureDeviceSampleRate failed"
                                     : "DeviceInterface::ValidatePlayoutDeviceSampleRate failed");
                EXPECT_EQ(r.reopen_blocked, 1);
                EXPECT_EQ(r.close_device, 0);
                EXPECT_STREQ(r.device_name, "mic");
            }
        }
    }
}

TEST(DeviceInterface, ErrorsAreHandedOverOnce) {
    InitEngineGst();
    FakeDevice d;
    ASSERT_TRUE(d.OpenCaptureDevice("headset"));
    audio_error_record r;
    EXPECT_FALSE(d.HasError(true));
    EXPECT_FALSE(d.TakeError(&r, true));

    const std::string long_details(400, 'x');
    d.SetError(AUDIO_ERROR_UNRESPONSIVE, -2147024891, long_details.c_str(), 1, 1, true);
    EXPECT_TRUE(d.HasError(true));
    EXPECT_FALSE(d.HasError(false));
    ASSERT_TRUE(d.TakeError(&r, true));
    EXPECT_EQ(r.error, AUDIO_ERROR_UNRESPONSIVE);
    EXPECT_EQ(r.platform_error, -2147024891);
    EXPECT_EQ(std::string(r.error_details), long_details.substr(0, 255));
    EXPECT_EQ(r.error_severity, 1);
    EXPECT_EQ(r.reported, 0);
    EXPECT_STREQ(r.device_name, "headset");
    bool close = false;
    d.HandleError(&r, true, &close);
    EXPECT_TRUE(close);

    EXPECT_FALSE(d.HasError(true));
    EXPECT_FALSE(d.TakeError(&r, true));
    d.SetError(AUDIO_ERROR_OPEN_FAILED, 0, "again", 0, 0, true);
    ASSERT_TRUE(d.TakeError(&r, true));
    EXPECT_STREQ(r.error_details, "again");
    close = false;
    d.HandleError(&r, true, &close);
    EXPECT_FALSE(close);
}

TEST(DeviceInterface, EmptyNameRecordsTheDefaultDevice) {
    InitEngineGst();
    FakeDevice d;
    ASSERT_TRUE(d.OpenPlayoutDevice(""));
    EXPECT_EQ(d.opened_name, ""); // the device gets the caller's name
    d.rate = 1;                   // make the next open fail and record
    EXPECT_FALSE(d.OpenPlayoutDevice(""));
    audio_error_record r;
    ASSERT_TRUE(d.TakeError(&r, false));
    EXPECT_STREQ(r.device_name, "default device");

    // A device without a default name leaves the stored one.
    FakeDevice named;
    named.rate = 1;
    named.OpenCaptureDevice("first");
    named.has_default = false;
    named.OpenCaptureDevice("");
    ASSERT_TRUE(named.TakeError(&r, true));
    EXPECT_STREQ(r.device_name, "first");
}

TEST(DeviceInterface, Int16Conversion) {
    const struct {
        float in;
        int16_t out;
    } to_int16[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {1.5f, 32767},
        {-1.5f, -32768},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {1e-6f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& c : to_int16) {
        int16_t out = 1;
        DeviceFloatToInt16(&c.in, &out, 1);
        EXPECT_EQ(out, c.out) << c.in;
    }
    const int16_t in[] = {32767, -32768, 0, 16384};
    float out[4];
    DeviceInt16ToFloat(in, out, 4);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], -1.00003, 1e-5);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_NEAR(out[3], 0.500015, 1e-6);
}

TEST(DeviceInterface, Int16DevicePaths) {
    InitEngineGst();
    FakeDevice d;
    d.ConfigureCapture(48000, 0, kDeviceInt16, 0);
    d.ConfigurePlayout(48000, 0, kDeviceInt16, 0);
    d.StartCapture();
    d.StartPlayout();
    std::vector<int16_t> samples(480);
    for (int i = 0; i < 480; i++)
        samples[i] = static_cast<int16_t>(i * 64 - 15000);
    ASSERT_TRUE(d.capture_ring()->Write(samples.data(), 960, 2));
    std::vector<float> block(480);
    d.ReadCapture(block.data(), 480);
    for (int i = 0; i < 480; i++)
        ASSERT_FLOAT_EQ(block[i], samples[i] * 3.0518509e-05f) << i;

    d.WritePlayout(block.data(), 480);
    std::vector<int16_t> played(480);
    ASSERT_TRUE(d.playout_ring()->Read(played.data(), 960, 2));
    for (int i = 0; i < 480; i++)
        ASSERT_NEAR(played[i], samples[i], 1) << i;
}

TEST(DeviceInterface, UnknownSampleTypeReadsSilenceAndDropsWrites) {
    InitEngineGst();
    EngineLogCapture log;
    FakeDevice d;
    d.ConfigureCapture(48000, 10, 7, 1);
    d.ConfigurePlayout(48000, 10, 7, 0);
    EXPECT_TRUE(
        log.Logged(AUDIO_LOG_CONFIG, "DeviceInterface::ConfigureCapture: Unknown data_type (7)"));
    EXPECT_TRUE(
        log.Logged(AUDIO_LOG_CONFIG, "DeviceInterface::ConfigurePlayout: Unknown data_type (7)"));
    d.StartCapture();
    d.StartPlayout();
    std::vector<float> block(480, 0.25f);
    d.WritePlayout(block.data(), 480);
    d.ReadCapture(block.data(), 480);
    EXPECT_EQ(block, std::vector<float>(480, 0.0f));
    EXPECT_EQ(d.GetPlayoutBufferLevel(), 0.0f);
}

// Playout at 44.1 kHz looped back into capture at 44.1 kHz: the engine gets
// its 48 kHz tone back.
TEST(DeviceInterface, RoundTripAt44100) {
    InitEngineGst();
    FakeDevice d;
    d.ConfigureCapture(44100, 0, kDeviceFloat32, 0);
    d.ConfigurePlayout(44100, 0, kDeviceFloat32, 0);
    d.StartCapture();
    d.StartPlayout();
    const std::vector<float> tone = Sine(1000.0, 48000.0, 480 * 50, 0.5);
    std::vector<float> received;
    std::vector<float> device(441);
    std::vector<float> block(480);
    for (int k = 0; k < 50; k++) {
        d.WritePlayout(tone.data() + k * 480, 480);
        // The device plays 441 samples per step, which the microphone hears.
        ASSERT_TRUE(d.playout_ring()->Read(device.data(), 441 * 4, 4));
        ASSERT_TRUE(d.capture_ring()->Write(device.data(), 441 * 4, 4));
        d.ReadCapture(block.data(), 480);
        received.insert(received.end(), block.begin(), block.end());
    }
    // Past the filters' start-up the tone is back at its level.
    const ToneFit fit = FitTone(received.data() + 480 * 10, 480 * 40, 1000.0, 48000.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
    EXPECT_LT(fit.thd_n_db(), -40.0);
}

TEST(DeviceInterface, DelaysAreNeverNegativeAndVolumeIsTheBasesOwn) {
    InitEngineGst();
    EngineLogCapture log;
    FakeDevice d;
    d.device_delay = -5.0f;
    EXPECT_EQ(d.GetCaptureDelay(), 0.0f);
    d.device_delay = 7.5f;
    EXPECT_EQ(d.GetCaptureDelay(), 7.5f);
    EXPECT_EQ(d.GetPlayoutDelay(), 0.0f);
    EXPECT_EQ(d.GetDefaultCaptureHeadroom(), 20.0f);
    d.SetCaptureHeadroom(12.5f);
    EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "Should reset headroom to 12.500000."));

    float volume = 0.0f;
    ASSERT_TRUE(d.GetDeviceVolume(&volume));
    EXPECT_EQ(volume, 1.0f);
    ASSERT_TRUE(d.SetDeviceVolume(0.3f));
    ASSERT_TRUE(d.GetDeviceVolume(&volume));
    EXPECT_EQ(volume, 0.3f);

    LevelControl level;
    EXPECT_FALSE(level.IsActive());
    level.Activate(&d);
    EXPECT_TRUE(level.IsActive());
    EXPECT_EQ(level.initial_volume(), 0.3f);
    ASSERT_TRUE(d.SetDeviceVolume(0.9f));
    level.Release();
    EXPECT_FALSE(level.IsActive());
    // The volume was never changed by the control: nothing is written back.
    ASSERT_TRUE(d.GetDeviceVolume(&volume));
    EXPECT_EQ(volume, 0.9f);
}

class MixerVolume : public ::testing::Test {
protected:
    void SetUp() override { CompatMedia_ResetMixers(); }
    void TearDown() override { CompatMedia_ResetMixers(); }
};

TEST_F(MixerVolume, ReadsAndSetsTheMicrophoneOfMixerOne) {
    ASSERT_TRUE(CompatMedia_SetMicrophoneVolume(1, 49152));
    float volume = 0.0f;
    ASSERT_TRUE(MixerGetMicrophoneVolume(&volume));
    EXPECT_EQ(volume, 0.75f);
    EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);

    const struct {
        float volume;
        DWORD raw;
    } cases[] = {
        {0.25f, 16384},    {0.5f, 32768},
        {0.99999f, 65535}, {1.0f, 65535},
        {1.5f, 65535},     {-0.2f, 0},
        {0.0f, 0},         {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        ASSERT_TRUE(MixerSetMicrophoneVolume(c.volume));
        DWORD raw = 1;
        ASSERT_TRUE(CompatMedia_GetMicrophoneVolume(1, &raw));
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);
    }
    // Mixer 0 is left alone.
    DWORD raw = 0;
    ASSERT_TRUE(CompatMedia_GetMicrophoneVolume(0, &raw));
    EXPECT_EQ(raw, 32768u);
}

TEST_F(MixerVolume, AnyFailingCallFailsAndClosesTheMixer) {
    const COMPAT_MIXER_CALL calls[] = {
        COMPAT_MIXER_OPEN, COMPAT_MIXER_GET_LINE_INFO, COMPAT_MIXER_GET_LINE_CONTROLS,
        COMPAT_MIXER_GET_CONTROL_DETAILS, COMPAT_MIXER_SET_CONTROL_DETAILS};
    for (COMPAT_MIXER_CALL call : calls) {
        SCOPED_TRACE(call);
        CompatMedia_FailNextMixerCalls(call, 2, MMSYSERR_ERROR);
        float volume = -1.0f;
        const bool got = MixerGetMicrophoneVolume(&volume);
        const bool set = MixerSetMicrophoneVolume(0.25f);
        CompatMedia_FailNextMixerCalls(call, 0, 0);
        EXPECT_EQ(got, call == COMPAT_MIXER_SET_CONTROL_DETAILS);
        EXPECT_EQ(set, call == COMPAT_MIXER_GET_CONTROL_DETAILS);
        if (!got) {
            EXPECT_EQ(volume, -1.0f);
        }
        EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);
    }
    // No microphone line, or no second mixer.
    ASSERT_TRUE(CompatMedia_SetMicrophoneLine(1, FALSE));
    float volume = -1.0f;
    EXPECT_FALSE(MixerGetMicrophoneVolume(&volume));
    CompatMedia_SetMixerCount(1);
    EXPECT_FALSE(MixerSetMicrophoneVolume(0.5f));
    EXPECT_EQ(volume, -1.0f);
    EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);
}

TEST_F(MixerVolume, LevelControlReportsAnUnreadableVolume) {
    InitEngineGst();
    EngineLogCapture log;
    // A device whose volume is the mixer's.
    class MixerDevice : public FakeDevice {
    protected:
        bool DeviceGetVolume(float* v) override { return MixerGetMicrophoneVolume(v); }
        bool DeviceSetVolume(float v) override { return MixerSetMicrophoneVolume(v); }
    } d;
    CompatMedia_FailNextMixerCalls(COMPAT_MIXER_OPEN, 1, MMSYSERR_NODRIVER);
    LevelControl level;
    level.Activate(&d);
    EXPECT_TRUE(level.IsActive());
    EXPECT_EQ(level.initial_volume(), 0.5f);
    EXPECT_TRUE(
        log.Logged(AUDIO_LOG_FAILURE, "Could not read device volume on LevelControl init."));
    level.Release();
}
