// The WASAPI device over compat/media's simulated endpoints: opening by
// friendly name, id or default, the device listing, client initialisation
// failures and the aligned retry, the event thread's ends and its reports
// (in scaled time), the sample-exact data path both ways, and the capture
// dump.
// The Windows headers first: GLib defines TRUE and FALSE only when they are
// not defined yet.
#include <ksmedia.h>
#include <media/control.h>
#include <media/endpoint_control.h>
#include <win32/control.h>

#include "engine_gst.h"
#include "engine_log_capture.h"
#include "wasapi_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr LONGLONG kPeriodNs = 10000000;
constexpr int kPeriod = 480;

const char* const kMicA = "{0.0.1.00000000}.{mic-a}";
const char* const kMicB = "{0.0.1.00000000}.{mic-b}";
const char* const kHeadset1 = "{0.0.1.00000000}.{headset-1}";
const char* const kHeadset2 = "{0.0.1.00000000}.{headset-2}";
const char* const kSpeaker = "{0.0.0.00000000}.{speaker}";

WAVEFORMATEXTENSIBLE Format(bool is_float, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE f = {};
    const WORD align = WORD(channels * bits / 8);
    f.Format = {WAVE_FORMAT_EXTENSIBLE,    channels, rate, rate * align, align, bits,
                WAVEFORMATEXTENSIBLE_EXTRA};
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = channels == 1 ? KSAUDIO_SPEAKER_MONO : KSAUDIO_SPEAKER_STEREO;
    f.SubFormat = is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

void AddEndpoint(const char* id, const char* name, EDataFlow flow, const WAVEFORMATEXTENSIBLE& mix,
                 bool is_default) {
    const COMPAT_AUDIO_ENDPOINT e = {id,         name,        flow, DEVICE_STATE_ACTIVE,
                                     is_default, &mix.Format, 0,    0};
    ASSERT_TRUE(CompatMedia_AddAudioEndpoint(&e));
}

// Polls `done` for up to a real minute: a guard against hanging, never a
// measurement.
template <class F> bool Eventually(F done) {
    for (int i = 0; i < 60000; ++i) {
        if (done())
            return true;
        g_usleep(1000);
    }
    return done();
}

struct Params {
    GstStructure* s;
    explicit Params(GstStructure* structure) : s(structure) {}
    ~Params() {
        if (s)
            gst_structure_free(s);
    }
};

class WasapiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitEngineGst();
        ASSERT_EQ(CompatMedia_RegisterAudioClasses(), S_OK);
        CompatMedia_ResetDeviceClocks(FALSE);
        CompatMedia_ClearAudioEndpoints();
        AddEndpoint(kMicA, "Mic A", eCapture, Format(true, 2, 48000, 32), false);
        AddEndpoint(kMicB, "Mic B", eCapture, Format(true, 2, 44100, 32), true);
        AddEndpoint(kHeadset1, "Headset", eCapture, Format(true, 1, 16000, 32), false);
        AddEndpoint(kHeadset2, "Headset", eCapture, Format(true, 1, 32000, 32), false);
        AddEndpoint(kSpeaker, "Speakers", eRender, Format(true, 2, 48000, 32), true);
    }
    void TearDown() override {
        device_.reset();
        EXPECT_EQ(CompatMedia_LiveAudioObjects(), 0);
        CompatMedia_ResetAudioEndpoints();
        CompatMedia_ResetDeviceClocks(FALSE);
        CompatWin32_SetTimeScale(1.0);
    }

    WasapiDevice& Make(const GstStructure* params = nullptr) {
        device_ = std::make_unique<WasapiDevice>(48000, 10, nullptr, params);
        return *device_;
    }

    std::unique_ptr<WasapiDevice> device_;
};

TEST_F(WasapiDeviceTest, OpensByFriendlyNameOrIdElseTheDefault) {
    WasapiDevice& d = Make();
    struct Case {
        const char* name;
        int rate; // identifies the endpoint opened
    } cases[] = {
        {"Mic A", 48000},   {kMicA, 48000},
        {kMicB, 44100},     {"no such mic", 44100}, // the default communications endpoint
        {"", 44100},                                // the base names the default by its id
        {"Headset", 32000},                         // the one enumerated last
        {kHeadset1, 16000}, {kHeadset2, 32000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(d.OpenCaptureDevice(c.name));
        int rate = 0;
        ASSERT_TRUE(d.GetCaptureDeviceSampleRate(&rate));
        EXPECT_EQ(rate, c.rate);
        d.CloseCaptureDevice();
    }
    char name[AUDIO_TEXT_LEN] = {};
    ASSERT_TRUE(d.GetDefaultCaptureDeviceName(name, sizeof name));
    EXPECT_STREQ(name, kMicB);
}

void Collect(const char* name, bool is_default, void* user) {
    (*static_cast<std::map<std::string, int>*>(user))[name] += is_default ? 100 : 1;
}

TEST_F(WasapiDeviceTest, ListsEveryEndpointByNameAndIdWithTheDefaultNameFlagged) {
    WasapiDevice& d = Make();
    std::map<std::string, int> seen;
    ASSERT_TRUE(d.EnumerateCaptureDevices(&Collect, &seen));
    const std::map<std::string, int> expected = {
        {"Mic A", 1}, {"Mic B", 100}, {"Headset", 1}, {kMicA, 1},
        {kMicB, 1},   {kHeadset1, 1}, {kHeadset2, 1},
    };
    EXPECT_EQ(seen, expected);

    // Without a default communications endpoint: nothing, and false.
    ASSERT_TRUE(CompatMedia_SetDefaultAudioEndpoint(eCapture, nullptr));
    seen.clear();
    EXPECT_FALSE(d.EnumerateCaptureDevices(&Collect, &seen));
    EXPECT_TRUE(seen.empty());
    char name[16];
    std::memset(name, 'x', sizeof name);
    EXPECT_FALSE(d.GetDefaultCaptureDeviceName(name, sizeof name));
    EXPECT_EQ(std::count(name, name + sizeof name, '\0'), long(sizeof name));
}

TEST_F(WasapiDeviceTest, OpenFailuresAreReportedAsOpenFailed) {
    WasapiDevice& d = Make();
    struct Case {
        COMPAT_AUDIO_CALL call;
        HRESULT result;
        const char* details; // null: no report
    } cases[] = {
        {COMPAT_AUDIO_CREATE_ENUMERATOR, E_ACCESSDENIED,
         "WASAPIhelpers::GetDevice() failed on CoCreateInstance()"},
        {COMPAT_AUDIO_GET_DEFAULT, E_NOTFOUND,
         "WASAPIhelpers::GetDevice() failed on IMMDeviceEnumerator::GetDefaultAudioEndpoint()"},
        {COMPAT_AUDIO_ACTIVATE, E_OUTOFMEMORY, "IMMDevice::Activate() failed"},
        {COMPAT_AUDIO_INITIALIZE, AUDCLNT_E_DEVICE_IN_USE, "IAudioClient::Initialize() failed"},
        {COMPAT_AUDIO_GET_SERVICE, E_NOINTERFACE, nullptr},
        {COMPAT_AUDIO_SET_EVENT_HANDLE, E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // CREATE_ENUMERATOR's first call is the table's rebuild; GetDevice
        // makes the second.
        const UINT nth = c.call == COMPAT_AUDIO_CREATE_ENUMERATOR ? 2 : 1;
        ASSERT_TRUE(CompatMedia_FailAudioCall(nullptr, c.call, nth, 1, c.result));
        EXPECT_FALSE(d.OpenCaptureDevice("no such mic"));
        audio_error_record record = {};
        if (c.details) {
            ASSERT_TRUE(d.TakeError(&record, true));
            EXPECT_EQ(record.error, AUDIO_ERROR_OPEN_FAILED);
            EXPECT_EQ(record.platform_error, int(c.result));
            EXPECT_STREQ(record.error_details, c.details);
            EXPECT_EQ(record.close_device, 1);
        } else {
            EXPECT_FALSE(d.HasError(true));
        }
        // The engine opens again without closing: nothing is left behind.
        ASSERT_TRUE(d.OpenCaptureDevice(kMicA));
        d.CloseCaptureDevice();
        EXPECT_EQ(CompatMedia_LiveAudioObjects(), 0);
    }
}

TEST_F(WasapiDeviceTest, UnalignedBufferIsRetriedOnAFreshClient) {
    WasapiDevice& d = Make();
    ASSERT_TRUE(CompatMedia_FailAudioCall(kMicA, COMPAT_AUDIO_INITIALIZE, 1, 1,
                                          AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED));
    ASSERT_TRUE(d.OpenCaptureDevice(kMicA));
    EXPECT_FALSE(d.HasError(true));
    EXPECT_EQ(CompatMedia_AudioCallCount(kMicA, COMPAT_AUDIO_ACTIVATE), 2u);
    EXPECT_EQ(CompatMedia_AudioCallCount(kMicA, COMPAT_AUDIO_INITIALIZE), 2u);
    d.CloseCaptureDevice();

    // Failing again on the retry: reported, and the open fails.
    ASSERT_TRUE(CompatMedia_FailAudioCall(kMicA, COMPAT_AUDIO_INITIALIZE, 1, 2,
                                          AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED));
    EXPECT_FALSE(d.OpenCaptureDevice(kMicA));
    audio_error_record record = {};
    ASSERT_TRUE(d.TakeError(&record, true));
    EXPECT_EQ(record.platform_error, int(AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED));
    d.CloseCaptureDevice();
}

TEST_F(WasapiDeviceTest, MixFormatsTheRingCannotCarryAreRefused) {
    AddEndpoint("{0.0.1.00000000}.{pcm24}", "Studio", eCapture, Format(false, 2, 48000, 24), false);
    AddEndpoint("{0.0.1.00000000}.{pcm16}", "Phone", eCapture, Format(false, 1, 8000, 16), false);
    WasapiDevice& d = Make();
    EXPECT_FALSE(d.OpenCaptureDevice("Studio"));
    audio_error_record record = {};
    ASSERT_TRUE(d.TakeError(&record, true));
    EXPECT_EQ(record.error, AUDIO_ERROR_OPEN_FAILED);
    EXPECT_EQ(record.platform_error, int(AUDCLNT_E_UNSUPPORTED_FORMAT));
    ASSERT_TRUE(d.OpenCaptureDevice("Phone"));
    int rate = 0;
    d.GetCaptureDeviceSampleRate(&rate);
    EXPECT_EQ(rate, 8000);
    d.CloseCaptureDevice();
}

TEST_F(WasapiDeviceTest, VolumeIsTheCaptureEndpointsMasterVolume) {
    WasapiDevice& d = Make();
    float volume = -1;
    EXPECT_FALSE(d.GetDeviceVolume(&volume)); // nothing open
    EXPECT_EQ(volume, 0.5f);
    ASSERT_TRUE(CompatMedia_SetAudioEndpointVolume(kMicA, 0.75f));
    ASSERT_TRUE(d.OpenCaptureDevice(kMicA));
    ASSERT_TRUE(d.GetDeviceVolume(&volume));
    EXPECT_EQ(volume, 0.75f);
    ASSERT_TRUE(d.SetDeviceVolume(0.25f));
    CompatMedia_GetAudioEndpointVolume(kMicA, &volume);
    EXPECT_EQ(volume, 0.25f);
    ASSERT_TRUE(CompatMedia_FailAudioCall(kMicA, COMPAT_AUDIO_SET_VOLUME, 1, 1, E_FAIL));
    EXPECT_FALSE(d.SetDeviceVolume(0.5f));
    d.CloseCaptureDevice();
}

// How a started direction's event thread ends, and what it reports.
struct EndCase {
    const char* what;
    bool capture;
    void (*arrange)(DeviceInterface::Faults* faults, const char* id);
    int platform_error;
    const char* details;
};

const EndCase kEndCases[] = {
    {"fault counter: event wait", true,
     [](DeviceInterface::Faults* f, const char*) { f->event_wait_count = 1; }, int(E_FAIL),
     "Timed out waiting for next buffer event."},
    {"endpoint event stall", true,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_SetAudioFault(id, COMPAT_AUDIO_EVENT_STALL, -1);
     },
     int(E_FAIL), "Timed out waiting for next buffer event."},
    {"fault counter: no data", true,
     [](DeviceInterface::Faults* f, const char*) { f->with_no_data_count = -1; }, int(E_FAIL),
     "Timed out waiting for data. Successfully reset device."},
    {"zero-frame packets", true,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_SetAudioFault(id, COMPAT_AUDIO_ZERO_PACKETS, -1);
     },
     int(E_FAIL), "Timed out waiting for data. Successfully reset device."},
    {"full padding", false,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_SetAudioFault(id, COMPAT_AUDIO_FULL_PADDING, -1);
     },
     int(E_FAIL), "Timed out waiting for data. Successfully reset device."},
    {"full padding, reset fails", false,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_SetAudioFault(id, COMPAT_AUDIO_FULL_PADDING, -1);
         CompatMedia_FailAudioCall(id, COMPAT_AUDIO_RESET, 1, 1, AUDCLNT_E_NOT_STOPPED);
     },
     int(E_FAIL), "Timed out waiting for data.  Failed to reset device."},
    {"start fails", true,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_FailAudioCall(id, COMPAT_AUDIO_START, 1, 1, AUDCLNT_E_DEVICE_INVALIDATED);
     },
     int(AUDCLNT_E_DEVICE_INVALIDATED), "IAudioClient::Start() failed"},
    {"capture GetBuffer fails", true,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_FailAudioCall(id, COMPAT_AUDIO_GET_BUFFER, 3, 1, AUDCLNT_E_BUFFER_ERROR);
     },
     int(AUDCLNT_E_BUFFER_ERROR), "IAudioCaptureClient::GetBuffer() failed"},
    {"render ReleaseBuffer fails", false,
     [](DeviceInterface::Faults*, const char* id) {
         CompatMedia_FailAudioCall(id, COMPAT_AUDIO_RELEASE_BUFFER, 2, 1, AUDCLNT_E_INVALID_SIZE);
     },
     int(AUDCLNT_E_INVALID_SIZE), "IAudioRenderClient::ReleaseBuffer() failed"},
};

TEST_F(WasapiDeviceTest, EveryEndOfTheEventThreadIsReportedAndStopsTheRing) {
    Params params(gst_structure_new("wasapi-faults", "capture-fail-event-wait-count", G_TYPE_INT, 0,
                                    nullptr));
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.what);
        // A run that must wait out a time-out has two simulated seconds pass
        // in a fifth of a real second. The others end by a failing call and
        // run in real time: scaled, a loaded machine could hold the device's
        // thread back long enough for a time-out to end the run first.
        CompatWin32_SetTimeScale(std::strncmp(c.details, "Timed out", 9) == 0 ? 10.0 : 1.0);
        WasapiDevice& d = Make(params.s);
        const char* id = c.capture ? kMicA : kSpeaker;
        c.arrange(c.capture ? d.capture_faults() : d.playout_faults(), id);
        EngineLogCapture log(AUDIO_LOG_INFO);
        if (c.capture) {
            ASSERT_TRUE(d.OpenCaptureDevice(id));
            d.StartCapture();
        } else {
            ASSERT_TRUE(d.OpenPlayoutDevice(id));
            d.StartPlayout();
        }
        ASSERT_TRUE(Eventually([&] { return d.HasError(c.capture); }));
        audio_error_record record = {};
        ASSERT_TRUE(d.TakeError(&record, c.capture));
        EXPECT_EQ(record.error, AUDIO_ERROR_UNRESPONSIVE);
        EXPECT_EQ(record.platform_error, c.platform_error);
        EXPECT_STREQ(record.error_details, c.details);
        EXPECT_EQ(record.close_device, 1);
        EXPECT_EQ(record.error_severity, 0);
        // The thread's orderly end tells the ring the device side stopped.
        int16_t sample[2] = {};
        EXPECT_TRUE(Eventually([&] {
            return c.capture ? !d.capture_ring()->Write(sample, 4, 4)
                             : !d.playout_ring()->Read(sample, 4, 4);
        }));
        EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "RenderThreadProc(): Exited ProcessBuffer loop"));
        if (c.capture) {
            d.StopCapture();
            d.CloseCaptureDevice();
        } else {
            d.StopPlayout();
            d.ClosePlayoutDevice();
        }
        device_.reset();
        EXPECT_EQ(CompatMedia_LiveAudioObjects(), 0);
        CompatMedia_ResetAudioEndpoints();
        SetUp();
    }
}

// --- The data path on a stepped device clock ---------------------------------------------

class WasapiDataPath : public WasapiDeviceTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        WasapiDeviceTest::SetUp();
        CompatMedia_ResetDeviceClocks(TRUE);
    }
    bool IsFloat() const { return GetParam(); }
    int SampleBytes() const { return IsFloat() ? 4 : 2; }
};

// Sample i of the ramp, as stored (float or 16-bit), for the first channel;
// other channels carry its negation.
void PutRamp(std::vector<BYTE>& out, bool is_float, int channels, int frames, int first) {
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const int v = (first + i + 1) * (c == 0 ? 1 : -1);
            if (is_float) {
                const float f = float(v) / 65536.0f;
                const BYTE* b = reinterpret_cast<const BYTE*>(&f);
                out.insert(out.end(), b, b + 4);
            } else {
                const int16_t s = int16_t(v);
                const BYTE* b = reinterpret_cast<const BYTE*>(&s);
                out.insert(out.end(), b, b + 2);
            }
        }
    }
}

// The samples (first channel) as ramp indices: 0 for silence, else i + 1.
std::vector<int> RampIndices(const BYTE* data, size_t samples, bool is_float, int stride) {
    std::vector<int> out;
    for (size_t i = 0; i < samples; ++i) {
        const BYTE* p = data + i * size_t(stride);
        if (is_float) {
            float f;
            std::memcpy(&f, p, 4);
            out.push_back(int(f * 65536.0f));
            EXPECT_EQ(float(out.back()) / 65536.0f, f) << "sample " << i << " is not on the ramp";
        } else {
            int16_t s;
            std::memcpy(&s, p, 2);
            out.push_back(s);
        }
    }
    return out;
}

// Silence, then the ramp from its start without a gap, repeat or change.
void ExpectSilenceThenRamp(const std::vector<int>& v, size_t min_ramp) {
    const auto start = std::find_if(v.begin(), v.end(), [](int x) { return x != 0; });
    ASSERT_GE(size_t(v.end() - start), min_ramp);
    for (auto it = start; it != v.end(); ++it)
        ASSERT_EQ(*it, 1 + (it - start)) << "at " << (it - v.begin());
}

TEST_P(WasapiDataPath, CaptureDeliversTheFirstChannelSampleExactAndSilentPacketsAsZeros) {
    const bool is_float = IsFloat();
    const WAVEFORMATEXTENSIBLE mix = Format(is_float, 2, 48000, is_float ? 32 : 16);
    AddEndpoint("{0.0.1.00000000}.{probe}", "Probe", eCapture, mix, false);
    std::vector<BYTE> source;
    PutRamp(source, is_float, 2, 8 * kPeriod, 0);
    ASSERT_TRUE(CompatMedia_SetCaptureMemory("{0.0.1.00000000}.{probe}", source.data(),
                                             source.size(), FALSE));

    // The dump is written to the current directory, even for an empty value.
    char folder[] = "/tmp/wasapi-dump-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder), 0);
    setenv("SKELDA_WASAPI_CAPTURE_DUMP", "", 1);

    WasapiDevice& d = Make();
    ASSERT_TRUE(d.OpenCaptureDevice("Probe"));
    d.StartCapture();
    // The event thread has started the stream: its period thread waits.
    ASSERT_TRUE(CompatMedia_WaitForDeviceClockWaits(1, 60000));
    AudioRingbuffer* ring = d.capture_ring();
    const uint64_t at_start = ring->write_pos();
    const int packets = 6;
    for (int p = 0; p < packets; ++p) {
        if (p == 4) // a silent packet with garbage in it
            CompatMedia_SetAudioFault("{0.0.1.00000000}.{probe}", COMPAT_AUDIO_SILENT_GARBAGE, 1);
        CompatMedia_AdvanceDeviceClocks(kPeriodNs);
        const uint64_t want = at_start + uint64_t(p + 1) * kPeriod * SampleBytes();
        ASSERT_TRUE(Eventually([&] { return ring->write_pos() >= want; })) << "packet " << p;
    }
    const size_t queued = size_t(ring->write_pos() - ring->read_pos());
    std::vector<BYTE> got(queued);
    ASSERT_TRUE(ring->Read(got.data(), int(queued), SampleBytes()));
    d.StopCapture();
    d.CloseCaptureDevice();
    unsetenv("SKELDA_WASAPI_CAPTURE_DUMP");

    std::vector<int> samples =
        RampIndices(got.data(), queued / SampleBytes(), is_float, SampleBytes());
    // The silent packet arrived as zeros, the rest as sent.
    ASSERT_GE(samples.size(), size_t(packets * kPeriod));
    const size_t silent_at = samples.size() - 2 * kPeriod;
    for (size_t i = silent_at; i < silent_at + kPeriod; ++i)
        ASSERT_EQ(samples[i], 0) << "sample " << i;
    samples.resize(silent_at);
    ExpectSilenceThenRamp(samples, 4 * kPeriod);

    // The dump holds every byte the ring was given: the packets as they
    // came, the silent one as zeros.
    std::ifstream dump(std::string(folder) + "/skelda_wasapi_capture.raw", std::ios::binary);
    ASSERT_TRUE(dump.good());
    std::vector<BYTE> dumped((std::istreambuf_iterator<char>(dump)),
                             std::istreambuf_iterator<char>());
    const size_t frame = mix.Format.nBlockAlign;
    std::vector<BYTE> expected(source.begin(), source.begin() + long(packets * kPeriod * frame));
    std::fill(expected.begin() + long(4 * kPeriod * frame),
              expected.begin() + long(5 * kPeriod * frame), 0);
    EXPECT_TRUE(dumped == expected);
    ASSERT_EQ(chdir(previous), 0);
    std::remove((std::string(folder) + "/skelda_wasapi_capture.raw").c_str());
    rmdir(folder);
}

TEST_P(WasapiDataPath, PlayoutFillsEveryChannelSampleExact) {
    const bool is_float = IsFloat();
    const WAVEFORMATEXTENSIBLE mix = Format(is_float, 2, 48000, is_float ? 32 : 16);
    AddEndpoint("{0.0.0.00000000}.{probe}", "Probe out", eRender, mix, false);
    WasapiDevice& d = Make();
    ASSERT_TRUE(d.OpenPlayoutDevice("Probe out"));
    d.StartPlayout();
    ASSERT_TRUE(CompatMedia_WaitForDeviceClockWaits(1, 60000));
    std::vector<BYTE> ramp;
    PutRamp(ramp, is_float, 1, 10 * kPeriod, 0);
    ASSERT_TRUE(d.playout_ring()->Write(ramp.data(), int(ramp.size()), SampleBytes()));

    const size_t frame = mix.Format.nBlockAlign;
    const int periods = 8;
    for (int p = 0; p < periods; ++p) {
        CompatMedia_AdvanceDeviceClocks(kPeriodNs);
        const size_t want = size_t(p + 1) * kPeriod * frame;
        ASSERT_TRUE(Eventually([&] {
            return CompatMedia_GetRenderedData("{0.0.0.00000000}.{probe}", nullptr, 0) >= want;
        }));
        // The event thread has refilled the buffer (after its first fill
        // before the start) before the next period is played.
        ASSERT_TRUE(Eventually([&] {
            return CompatMedia_AudioCallCount("{0.0.0.00000000}.{probe}",
                                              COMPAT_AUDIO_RELEASE_BUFFER) >= ULONG(p + 2);
        }));
    }
    d.StopPlayout();
    d.ClosePlayoutDevice();
    std::vector<BYTE> played(periods * kPeriod * frame);
    ASSERT_EQ(CompatMedia_GetRenderedData("{0.0.0.00000000}.{probe}", played.data(), played.size()),
              played.size());
    const size_t frames = played.size() / frame;
    const std::vector<int> left = RampIndices(played.data(), frames, is_float, int(frame));
    const std::vector<int> right =
        RampIndices(played.data() + SampleBytes(), frames, is_float, int(frame));
    EXPECT_EQ(left, right); // mono copied, no stale bytes
    ExpectSilenceThenRamp(left, 4 * kPeriod);
}

INSTANTIATE_TEST_SUITE_P(Formats, WasapiDataPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Float32Stereo" : "Pcm16Stereo");
                         });

} // namespace
