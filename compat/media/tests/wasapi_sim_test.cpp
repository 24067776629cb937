// The simulated Core Audio endpoints: activation through the registry,
// enumeration and properties, the period-driven capture and render streams
// on a stepped device clock, the loopback echo path, and fault injection.
#include <audioclient.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <media/control.h>
#include <media/endpoint_control.h>
#include <mmdeviceapi.h>
#include <sndfile.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr LONGLONG kPeriodNs = 10000000; // 10 ms
constexpr UINT32 kPeriod = 480;          // frames at 48 kHz
constexpr DWORD kSafety = 20000;         // ms; a hang guard, never a measurement

const char* const kSpeaker = "{0.0.0.00000000}.{speaker}";
const char* const kHeadset = "{0.0.0.00000000}.{headset}";
const char* const kMic = "{0.0.1.00000000}.{mic}";
// The endpoints of load time.
const char* const kDefaultSpeaker = "{0.0.0.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a01}";
const char* const kDefaultMic = "{0.0.1.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a02}";

WAVEFORMATEXTENSIBLE FloatStereo() {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000 * 8, 8, 32, WAVEFORMATEXTENSIBLE_EXTRA};
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

std::string Narrow(LPCWSTR text) {
    std::string out;
    for (; text && *text; ++text)
        out += char(*text);
    return out;
}

class WasapiSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CompatMedia_RegisterAudioClasses(), S_OK);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CompatMedia_ResetDeviceClocks(TRUE);
        CompatMedia_ClearAudioEndpoints();
        const WAVEFORMATEXTENSIBLE mix = FloatStereo();
        WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
        const COMPAT_AUDIO_ENDPOINT endpoints[] = {
            {kSpeaker, "Speakers", eRender, DEVICE_STATE_ACTIVE, TRUE, &mix.Format, 0, 0},
            {"{0.0.0.00000000}.{gone}", "Unplugged", eRender, DEVICE_STATE_UNPLUGGED, FALSE,
             nullptr, 0, 0},
            {kHeadset, "Headset", eRender, DEVICE_STATE_ACTIVE, FALSE, &mix.Format, 0, 0},
            {kMic, "Microphone", eCapture, DEVICE_STATE_ACTIVE, TRUE, &pcm, 0, 0},
        };
        for (const auto& e : endpoints)
            ASSERT_TRUE(CompatMedia_AddAudioEndpoint(&e));
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator_)),
                  S_OK);
        event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        if (enumerator_)
            enumerator_->Release();
        CloseHandle(event_);
        EXPECT_EQ(CompatMedia_LiveAudioObjects(), 0);
        CompatMedia_ResetAudioEndpoints();
        CompatMedia_ResetDeviceClocks(FALSE);
        CoUninitialize();
    }

    IMMDevice* Device(const char* id) {
        std::wstring wide(id, id + std::strlen(id));
        IMMDevice* device = nullptr;
        EXPECT_EQ(enumerator_->GetDevice(wide.c_str(), &device), S_OK);
        return device;
    }

    // An initialised, event-driven client on `id` and its service.
    template <class Service> IAudioClient* Open(const char* id, Service** service) {
        IMMDevice* device = Device(id);
        IAudioClient* client = nullptr;
        EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&client)),
                  S_OK);
        device->Release();
        WAVEFORMATEX* mix = nullptr;
        EXPECT_EQ(client->GetMixFormat(&mix), S_OK);
        EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0,
                                     0, mix, nullptr),
                  S_OK);
        CoTaskMemFree(mix);
        EXPECT_EQ(client->SetEventHandle(event_), S_OK);
        EXPECT_EQ(client->GetService(__uuidof(Service), reinterpret_cast<void**>(service)), S_OK);
        return client;
    }

    // One period passes; returns once the endpoint has signalled it.
    void Period() {
        CompatMedia_AdvanceDeviceClocks(kPeriodNs);
        ASSERT_EQ(WaitForSingleObject(event_, kSafety), WAIT_OBJECT_0);
    }

    IMMDeviceEnumerator* enumerator_ = nullptr;
    HANDLE event_ = nullptr;
};

TEST_F(WasapiSim, EnumeratesActiveEndpointsWithNamesAndDefaults) {
    IMMDeviceCollection* collection = nullptr;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection), S_OK);
    UINT count = 0;
    ASSERT_EQ(collection->GetCount(&count), S_OK);
    ASSERT_EQ(count, 2u);
    const char* expected[][2] = {{kSpeaker, "Speakers"}, {kHeadset, "Headset"}};
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* device = nullptr;
        ASSERT_EQ(collection->Item(i, &device), S_OK);
        LPWSTR id = nullptr;
        ASSERT_EQ(device->GetId(&id), S_OK);
        EXPECT_EQ(Narrow(id), expected[i][0]);
        CoTaskMemFree(id);
        IPropertyStore* store = nullptr;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &store), S_OK);
        PROPVARIANT name;
        PropVariantInit(&name);
        ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &name), S_OK);
        ASSERT_EQ(name.vt, VT_LPWSTR);
        EXPECT_EQ(Narrow(name.pwszVal), expected[i][1]);
        EXPECT_EQ(PropVariantClear(&name), S_OK);
        EXPECT_EQ(name.vt, VT_EMPTY);
        store->Release();
        device->Release();
    }
    IMMDevice* none = nullptr;
    EXPECT_EQ(collection->Item(2, &none), E_INVALIDARG);
    collection->Release();

    IMMDevice* device = nullptr;
    ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eCommunications, &device), S_OK);
    LPWSTR id = nullptr;
    device->GetId(&id);
    EXPECT_EQ(Narrow(id), kMic);
    CoTaskMemFree(id);
    device->Release();

    ASSERT_TRUE(CompatMedia_SetDefaultAudioEndpoint(eRender, nullptr));
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, eCommunications, &device), E_NOTFOUND);
    EXPECT_EQ(enumerator_->GetDevice(L"{no such endpoint}", &device), E_NOTFOUND);
    EXPECT_EQ(device, nullptr);
}

TEST_F(WasapiSim, CaptureDeliversOnePacketOfTheSourcePerPeriod) {
    std::vector<int16_t> ramp(3 * kPeriod);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = int16_t(i + 1);
    ASSERT_TRUE(CompatMedia_SetCaptureMemory(kMic, ramp.data(), ramp.size() * 2, FALSE));
    IAudioCaptureClient* capture = nullptr;
    IAudioClient* client = Open(kMic, &capture);
    ASSERT_EQ(client->Start(), S_OK);

    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(capture->ReleaseBuffer(0), S_OK);

    for (int p = 0; p < 2; ++p) {
        Period();
        UINT64 position = 99;
        ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
        ASSERT_EQ(frames, kPeriod);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(position, UINT64(p) * kPeriod);
        EXPECT_EQ(std::memcmp(data, ramp.data() + p * kPeriod, kPeriod * 2), 0);
        EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
                  AUDCLNT_E_OUT_OF_ORDER);
        EXPECT_EQ(capture->ReleaseBuffer(7), AUDCLNT_E_INVALID_SIZE);
        EXPECT_EQ(capture->ReleaseBuffer(kPeriod), S_OK);
    }

    // A silent packet may hold anything; an empty one leaves the packets queued.
    ASSERT_TRUE(CompatMedia_SetAudioFault(kMic, COMPAT_AUDIO_SILENT_GARBAGE, 1));
    ASSERT_TRUE(CompatMedia_SetAudioFault(kMic, COMPAT_AUDIO_ZERO_PACKETS, 1));
    Period();
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
    capture->ReleaseBuffer(0);
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(flags, DWORD(AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_EQ(data[0], 0x5A);
    capture->ReleaseBuffer(frames);

    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(client->Stop(), S_FALSE);
    EXPECT_EQ(client->Reset(), S_OK);
    capture->Release();
    client->Release();
}

TEST_F(WasapiSim, RenderPlaysWhatWasReleasedAndSilenceWhenStarved) {
    IAudioRenderClient* render = nullptr;
    IAudioClient* client = Open(kSpeaker, &render);
    UINT32 size = 0;
    ASSERT_EQ(client->GetBufferSize(&size), S_OK);
    ASSERT_GE(size, 2 * kPeriod);

    BYTE* data = nullptr;
    EXPECT_EQ(render->GetBuffer(size + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(render->GetBuffer(kPeriod, &data), S_OK);
    float stale;
    std::memcpy(&stale, data, 4);
    EXPECT_NE(stale, 0.0f); // what the buffer held before
    std::vector<float> block(2 * kPeriod);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = float(i) / 1024.0f;
    std::memcpy(data, block.data(), block.size() * 4);
    ASSERT_EQ(render->ReleaseBuffer(kPeriod, 0), S_OK);
    UINT32 padding = 0;
    ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, kPeriod);

    ASSERT_EQ(client->Start(), S_OK);
    Period();
    Period(); // starved: a period of silence
    ASSERT_EQ(client->Stop(), S_OK);
    std::vector<float> played(4 * kPeriod, -1.0f);
    ASSERT_EQ(CompatMedia_GetRenderedData(kSpeaker, played.data(), played.size() * 4),
              played.size() * 4);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + long(block.size()), played.end(),
                            [](float v) { return v == 0.0f; }));

    // A device that stops playing keeps its buffer full.
    ASSERT_TRUE(CompatMedia_SetAudioFault(kSpeaker, COMPAT_AUDIO_FULL_PADDING, -1));
    ASSERT_EQ(render->GetBuffer(size, &data), S_OK);
    ASSERT_EQ(render->ReleaseBuffer(size, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    Period();
    client->GetCurrentPadding(&padding);
    EXPECT_EQ(padding, size);
    // A stalled event: the period passes (the thread waits again) unsignalled.
    ASSERT_TRUE(CompatMedia_SetAudioFault(kSpeaker, COMPAT_AUDIO_EVENT_STALL, 1));
    CompatMedia_AdvanceDeviceClocks(kPeriodNs);
    ASSERT_TRUE(CompatMedia_WaitForDeviceClockWaits(1, kSafety));
    EXPECT_EQ(WaitForSingleObject(event_, 0), DWORD(WAIT_TIMEOUT));
    Period();
    client->Stop();
    render->Release();
    client->Release();
}

TEST_F(WasapiSim, SourcesAndSinksCanBeFiles) {
    char folder[] = "/tmp/wasapi-sim-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string source = std::string(folder) + "/source.raw";
    const std::string sink = std::string(folder) + "/sink.raw";
    std::vector<int16_t> ramp(kPeriod);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = int16_t(1000 + i);
    {
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(ramp.data()), std::streamsize(ramp.size() * 2));
        out.put('\x7f'); // half a frame: not played
    }
    ASSERT_TRUE(CompatMedia_SetCaptureFile(kMic, source.c_str(), TRUE));
    EXPECT_FALSE(CompatMedia_SetCaptureFile(kMic, (source + ".missing").c_str(), TRUE));
    ASSERT_TRUE(CompatMedia_SetRenderFile(kSpeaker, sink.c_str()));

    IAudioCaptureClient* capture = nullptr;
    IAudioClient* mic = Open(kMic, &capture);
    ASSERT_EQ(mic->Start(), S_OK);
    Period();
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    ASSERT_EQ(frames, kPeriod);
    EXPECT_EQ(std::memcmp(data, ramp.data(), kPeriod * 2), 0);
    capture->ReleaseBuffer(frames);
    Period(); // looped: the file again from its start
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::memcmp(data, ramp.data(), kPeriod * 2), 0);
    capture->ReleaseBuffer(frames);
    mic->Stop();

    IAudioRenderClient* render = nullptr;
    HANDLE mic_event = event_;
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    IAudioClient* speaker = Open(kSpeaker, &render);
    ASSERT_EQ(render->GetBuffer(kPeriod, &data), S_OK);
    std::memset(data, 0x11, kPeriod * 8);
    ASSERT_EQ(render->ReleaseBuffer(kPeriod, 0), S_OK);
    ASSERT_EQ(speaker->Start(), S_OK);
    Period();
    speaker->Stop();
    ASSERT_TRUE(CompatMedia_SetRenderFile(kSpeaker, nullptr)); // closes the file
    std::ifstream in(sink, std::ios::binary);
    std::vector<char> played((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(played, std::vector<char>(kPeriod * 8, 0x11));

    CloseHandle(mic_event);
    capture->Release();
    render->Release();
    mic->Release();
    speaker->Release();
    std::remove(source.c_str());
    std::remove(sink.c_str());
    rmdir(folder);
}

// Writes mono float samples as a WAV file.
bool WriteWav(const std::string& path, const std::vector<float>& samples) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t n = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
    return n == sf_count_t(samples.size());
}

// A capture endpoint set to hear a render endpoint, directly or as the
// machine's microphone from machine.conf (the endpoints of load time, sound
// files relative to the machine root), hears the played click through the
// echo path one period later, over the near-end signal.
TEST_F(WasapiSim, LoopbackCaptureHearsThePlayedEchoPlusNearEnd) {
    const std::string root = CompatWin32_MachineRoot();
    ASSERT_TRUE(WriteWav(root + "/echo.wav", {0.5f, 0.25f}));
    ASSERT_TRUE(WriteWav(root + "/near.wav", {0.125f}));
    const struct {
        const char* what;
        const char* speaker;
        const char* mic;
        std::function<void()> setup;
    } cases[] = {
        {"set by the control", kSpeaker, kMic,
         [] {
             CompatMedia_ClearAudioEndpoints();
             const WAVEFORMATEXTENSIBLE mix = FloatStereo();
             const COMPAT_AUDIO_ENDPOINT pair[] = {
                 {kSpeaker, "Speakers", eRender, DEVICE_STATE_ACTIVE, TRUE, &mix.Format, 0, 0},
                 {kMic, "Microphone", eCapture, DEVICE_STATE_ACTIVE, TRUE, &mix.Format, 0, 0},
             };
             for (const auto& e : pair)
                 ASSERT_TRUE(CompatMedia_AddAudioEndpoint(&e));
             const float impulse[] = {0.5f, 0.25f};
             const float near_end[] = {0.125f};
             ASSERT_TRUE(
                 CompatMedia_SetCaptureLoopback(kMic, kSpeaker, impulse, 2, near_end, 1, TRUE));
         }},
        {"the machine's microphone", kDefaultSpeaker, kDefaultMic,
         [root] {
             CompatWin32_SetMachineSetting("audio.microphone.echo_path", "echo.wav");
             CompatWin32_SetMachineSetting("audio.microphone.near_end",
                                           (root + "/near.wav").c_str());
             CompatWin32_SetMachineSetting("audio.microphone.near_end_loop", "true");
             CompatMedia_ResetAudioEndpoints();
             for (const char* key : {"audio.microphone.echo_path", "audio.microphone.near_end",
                                     "audio.microphone.near_end_loop"})
                 CompatWin32_SetMachineSetting(key, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        IAudioRenderClient* render = nullptr;
        IAudioClient* speaker = Open(c.speaker, &render);
        HANDLE speaker_event = event_;
        event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        IAudioCaptureClient* capture = nullptr;
        IAudioClient* mic = Open(c.mic, &capture);

        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(kPeriod, &data), S_OK);
        std::vector<float> click(2 * kPeriod, 0.0f);
        click[2 * 10] = click[2 * 10 + 1] = 1.0f; // frame 10
        std::memcpy(data, click.data(), click.size() * 4);
        ASSERT_EQ(render->ReleaseBuffer(kPeriod, 0), S_OK);
        ASSERT_EQ(speaker->Start(), S_OK);
        ASSERT_EQ(mic->Start(), S_OK);

        std::vector<float> heard;
        for (int p = 0; p < 2; ++p) {
            CompatMedia_AdvanceDeviceClocks(kPeriodNs);
            ASSERT_EQ(WaitForSingleObject(speaker_event, kSafety), WAIT_OBJECT_0);
            ASSERT_EQ(WaitForSingleObject(event_, kSafety), WAIT_OBJECT_0);
            UINT32 frames = 0;
            DWORD flags = 0;
            ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
            const float* samples = reinterpret_cast<const float*>(data);
            for (UINT32 i = 0; i < frames; ++i) {
                EXPECT_EQ(samples[2 * i], samples[2 * i + 1]);
                heard.push_back(samples[2 * i]);
            }
            capture->ReleaseBuffer(frames);
        }
        ASSERT_EQ(heard.size(), 2 * kPeriod);
        for (size_t n = 0; n < heard.size(); ++n) {
            float expected = 0.125f;
            if (n == kPeriod + 10)
                expected += 0.5f;
            if (n == kPeriod + 11)
                expected += 0.25f;
            ASSERT_FLOAT_EQ(heard[n], expected) << "frame " << n;
        }
        speaker->Stop();
        mic->Stop();
        CloseHandle(speaker_event);
        render->Release();
        capture->Release();
        speaker->Release();
        mic->Release();
    }
}

TEST_F(WasapiSim, InjectedFailuresHitTheNthCallOfTheirEndpoint) {
    IMMDevice* device = Device(kSpeaker);
    IAudioClient* client = nullptr;
    ASSERT_EQ(
        device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
        S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(client->GetBufferSize(nullptr), E_POINTER);
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);

    // On another endpoint: no effect here.
    ASSERT_TRUE(CompatMedia_FailAudioCall(kHeadset, COMPAT_AUDIO_INITIALIZE, 1, 1, E_FAIL));
    ASSERT_TRUE(CompatMedia_FailAudioCall(kSpeaker, COMPAT_AUDIO_INITIALIZE, 1, 1,
                                          AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED));
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                 mix, nullptr),
              AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK); // the aligned size
    EXPECT_EQ(frames % 128, 0u);
    EXPECT_GE(frames, 2 * kPeriod);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                 mix, nullptr),
              S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                                 mix, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(CompatMedia_AudioCallCount(kSpeaker, COMPAT_AUDIO_INITIALIZE), 3u);
    EXPECT_EQ(CompatMedia_AudioCallCount(kHeadset, COMPAT_AUDIO_INITIALIZE), 0u);
    CoTaskMemFree(mix);
    client->Release();

    // The second activation only; any endpoint.
    ASSERT_TRUE(CompatMedia_FailAudioCall(nullptr, COMPAT_AUDIO_ACTIVATE, 2, 1, E_OUTOFMEMORY));
    HRESULT results[3];
    for (HRESULT& r : results) {
        client = nullptr;
        r = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                             reinterpret_cast<void**>(&client));
        if (client)
            client->Release();
    }
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], E_OUTOFMEMORY);
    EXPECT_EQ(results[2], S_OK);

    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr,
                               reinterpret_cast<void**>(&volume)),
              S_OK);
    EXPECT_EQ(volume->SetMasterVolumeLevelScalar(0.25f, nullptr), S_OK);
    float level = 0;
    ASSERT_TRUE(CompatMedia_GetAudioEndpointVolume(kSpeaker, &level));
    EXPECT_EQ(level, 0.25f);
    EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
    volume->Release();
    device->Release();

    ASSERT_TRUE(
        CompatMedia_FailAudioCall(nullptr, COMPAT_AUDIO_CREATE_ENUMERATOR, 1, 1, E_ACCESSDENIED));
    IMMDeviceEnumerator* another = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&another)),
              E_ACCESSDENIED);
}

} // namespace
