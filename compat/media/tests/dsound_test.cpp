// The simulated DirectSound: enumeration and default aliases, buffer
// creation rules, cursors that follow a stepped device clock, two-region
// locks at the wrap, capture sources, playback sinks, lost and terminated
// buffers and injected failures.
#include <dsound.h>
#include <media/control.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr LONGLONG kMs = 1000000;
constexpr DWORD kMsBytes = 96; // 48 kHz, 16-bit mono

template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() { return p; }
};

WAVEFORMATEX Mono16() {
    return WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
}

struct Entry {
    bool has_guid;
    GUID guid;
    std::wstring description;
};

BOOL CALLBACK Collect(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    static_cast<std::vector<Entry>*>(context)->push_back(
        {guid != nullptr, guid != nullptr ? *guid : GUID_NULL, description});
    return TRUE;
}

class DirectSoundSim : public ::testing::Test {
protected:
    void SetUp() override {
        CompatMedia_ResetDeviceClocks(TRUE);
        CompatMedia_ResetDirectSound();
    }
    void TearDown() override {
        CompatMedia_ResetDirectSound();
        CompatMedia_ResetDeviceClocks(FALSE);
        EXPECT_EQ(CompatMedia_DirectSoundObjects(), 0u);
    }

    // A looping-capable secondary buffer of `bytes` on the default device.
    void MakeSecondary(Ref<IDirectSound8>& ds, Ref<IDirectSoundBuffer>& buffer, DWORD bytes) {
        ASSERT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DS_OK);
        ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
        WAVEFORMATEX f = Mono16();
        DSBUFFERDESC desc{sizeof(DSBUFFERDESC), DSBCAPS_GETCURRENTPOSITION2, bytes, 0, &f, {}};
        ASSERT_EQ(ds->CreateSoundBuffer(&desc, &buffer, nullptr), DS_OK);
    }
    void MakeCapture(Ref<IDirectSoundCapture8>& dsc, Ref<IDirectSoundCaptureBuffer>& buffer,
                     DWORD bytes) {
        ASSERT_EQ(DirectSoundCaptureCreate8(nullptr, &dsc, nullptr), DS_OK);
        WAVEFORMATEX f = Mono16();
        DSCBUFFERDESC desc{sizeof(DSCBUFFERDESC), 0, bytes, 0, &f, 0, nullptr};
        ASSERT_EQ(dsc->CreateCaptureBuffer(&desc, &buffer, nullptr), DS_OK);
    }
};

TEST_F(DirectSoundSim, EnumerationListsThePrimaryDriverFirstAndAliasesResolve) {
    std::vector<Entry> playback, capture;
    ASSERT_EQ(DirectSoundEnumerateW(Collect, &playback), DS_OK);
    ASSERT_EQ(DirectSoundCaptureEnumerateW(Collect, &capture), DS_OK);
    ASSERT_EQ(playback.size(), 3u);
    ASSERT_EQ(capture.size(), 3u);
    EXPECT_FALSE(playback[0].has_guid);
    EXPECT_EQ(playback[0].description, L"Primary Sound Driver");
    EXPECT_EQ(capture[0].description, L"Primary Sound Capture Driver");
    EXPECT_EQ(playback[1].description, L"Speakers (Simulated Audio)");
    EXPECT_EQ(capture[2].description, L"Headset Microphone (Simulated USB Audio)");
    // Every device has a GUID of its own.
    EXPECT_NE(playback[1].guid, playback[2].guid);
    EXPECT_NE(playback[1].guid, capture[1].guid);

    GUID g{};
    ASSERT_EQ(GetDeviceID(&DSDEVID_DefaultPlayback, &g), DS_OK);
    EXPECT_EQ(g, playback[1].guid);
    ASSERT_EQ(GetDeviceID(&DSDEVID_DefaultVoicePlayback, &g), DS_OK);
    EXPECT_EQ(g, playback[2].guid);
    ASSERT_EQ(GetDeviceID(&DSDEVID_DefaultVoiceCapture, &g), DS_OK);
    EXPECT_EQ(g, capture[2].guid);
    ASSERT_TRUE(CompatMedia_SetDefaultDirectSoundDevice(COMPAT_DSOUND_CAPTURE, TRUE, 0));
    ASSERT_EQ(GetDeviceID(&DSDEVID_DefaultVoiceCapture, &g), DS_OK);
    EXPECT_EQ(g, capture[1].guid);

    // Devices open by GUID or alias; a playback GUID names no capture device.
    Ref<IDirectSound8> ds;
    EXPECT_EQ(DirectSoundCreate8(&playback[2].guid, &ds, nullptr), DS_OK);
    Ref<IDirectSoundCapture8> dsc;
    EXPECT_EQ(DirectSoundCaptureCreate8(&playback[2].guid, &dsc, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(dsc.p, nullptr);

    // A direction without devices lists nothing, not even the primary driver.
    CompatMedia_ClearDirectSoundDevices(COMPAT_DSOUND_CAPTURE);
    capture.clear();
    ASSERT_EQ(DirectSoundCaptureEnumerateW(Collect, &capture), DS_OK);
    EXPECT_TRUE(capture.empty());
    EXPECT_EQ(GetDeviceID(&DSDEVID_DefaultVoiceCapture, &g), DSERR_NODRIVER);
}

TEST_F(DirectSoundSim, BufferCreationFollowsTheCooperativeLevelAndFormatRules) {
    Ref<IDirectSound8> ds;
    ASSERT_EQ(DirectSoundCreate8(&DSDEVID_DefaultVoicePlayback, &ds, nullptr), DS_OK);
    DSBUFFERDESC primary{sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr, {}};
    Ref<IDirectSoundBuffer> p0;
    EXPECT_EQ(ds->CreateSoundBuffer(&primary, &p0, nullptr), DSERR_PRIOLEVELNEEDED);
    EXPECT_EQ(ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DSERR_INVALIDPARAM);
    ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_NORMAL), DS_OK);
    Ref<IDirectSoundBuffer> p1;
    ASSERT_EQ(ds->CreateSoundBuffer(&primary, &p1, nullptr), DS_OK);
    WAVEFORMATEX f = Mono16();
    EXPECT_EQ(p1->SetFormat(&f), DSERR_PRIOLEVELNEEDED);
    ASSERT_EQ(ds->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
    EXPECT_EQ(p1->SetFormat(&f), DS_OK);
    WAVEFORMATEX got{};
    ASSERT_EQ(p1->GetFormat(&got, sizeof got, nullptr), DS_OK);
    EXPECT_EQ(got.nSamplesPerSec, 48000u);
    WAVEFORMATEX bad = f;
    bad.nBlockAlign = 4;
    EXPECT_EQ(p1->SetFormat(&bad), DSERR_BADFORMAT);
    // The primary buffer has no DirectSound 8 interface; a secondary one has.
    Ref<IDirectSoundBuffer8> p8;
    EXPECT_EQ(p1->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&p8)),
              E_NOINTERFACE);

    const struct {
        DWORD bytes;
        WAVEFORMATEX format;
        HRESULT expected;
    } cases[] = {
        {9600, f, DS_OK},
        {9601, f, DSERR_INVALIDPARAM}, // not whole frames
        {2, f, DSERR_INVALIDPARAM},
        {9600, bad, DSERR_BADFORMAT},
    };
    for (const auto& c : cases) {
        WAVEFORMATEX format = c.format;
        DSBUFFERDESC desc{sizeof(DSBUFFERDESC), 0, c.bytes, 0, &format, {}};
        Ref<IDirectSoundBuffer> b;
        EXPECT_EQ(ds->CreateSoundBuffer(&desc, &b, nullptr), c.expected) << c.bytes;
        if (c.expected == DS_OK) {
            Ref<IDirectSoundBuffer8> b8;
            EXPECT_EQ(b->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&b8)),
                      DS_OK);
            EXPECT_EQ(b->SetFormat(&f), DSERR_INVALIDCALL);
        }
    }
}

TEST_F(DirectSoundSim, PlaybackCursorsFollowTheDeviceClockAndWrap) {
    Ref<IDirectSound8> ds;
    Ref<IDirectSoundBuffer> b;
    MakeSecondary(ds, b, 100 * kMsBytes);
    DWORD play = 1, write = 1;
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(play, 0u);
    EXPECT_EQ(write, 0u); // a stopped buffer's write cursor is its play cursor
    CompatMedia_AdvanceDeviceClocks(50 * kMs);
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(play, 0u);

    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    DWORD status = 0;
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
    const struct {
        LONGLONG advance_ms;
        DWORD play_ms, write_ms;
    } steps[] = {{0, 0, 10}, {35, 35, 45}, {60, 95, 5}, {10, 5, 15}, {250, 55, 65}};
    for (const auto& s : steps) {
        if (s.advance_ms > 0)
            CompatMedia_AdvanceDeviceClocks(s.advance_ms * kMs);
        ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
        EXPECT_EQ(play, s.play_ms * kMsBytes);
        EXPECT_EQ(write, s.write_ms * kMsBytes);
    }
    // Stopped, the cursor stays; played again, it goes on from there.
    ASSERT_EQ(b->Stop(), DS_OK);
    CompatMedia_AdvanceDeviceClocks(20 * kMs);
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 55 * kMsBytes);
    ASSERT_EQ(b->SetCurrentPosition(10 * kMsBytes), DS_OK);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    CompatMedia_AdvanceDeviceClocks(5 * kMs);
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 15 * kMsBytes);
}

TEST_F(DirectSoundSim, LockReturnsTwoRegionsAtTheWrapAndTheSinkKeepsWhatPlayed) {
    ASSERT_TRUE(CompatMedia_SetDirectSoundPlaybackSink(0, nullptr));
    Ref<IDirectSound8> ds;
    Ref<IDirectSoundBuffer> b;
    const DWORD size = 100 * kMsBytes;
    MakeSecondary(ds, b, size);

    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(b->Lock(size - 100, 300, &p1, &n1, &p2, &n2, 0), DS_OK);
    EXPECT_EQ(n1, 100u);
    EXPECT_EQ(n2, 200u);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(static_cast<BYTE*>(p1) - static_cast<BYTE*>(p2), ptrdiff_t(size - 100));
    std::memset(p1, 0x11, n1);
    std::memset(p2, 0x22, n2);
    ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
    // A lock that does not wrap has no second region.
    ASSERT_EQ(b->Lock(0, 300, &p1, &n1, &p2, &n2, 0), DS_OK);
    EXPECT_EQ(n1, 300u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(n2, 0u);
    EXPECT_EQ(b->Unlock(p1, n1, nullptr, 0), DS_OK);
    EXPECT_EQ(b->Unlock(static_cast<BYTE*>(p1) + size, 1, nullptr, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(b->Lock(size, 1, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(b->Lock(0, size + 1, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM);
    ASSERT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER), DS_OK);
    EXPECT_EQ(n1, size);
    b->Unlock(p1, n1, p2, n2);

    // Played for 1.5 laps: the sink has the array once and its first half
    // again.
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    CompatMedia_AdvanceDeviceClocks(150 * kMs);
    DWORD play = 0;
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    std::vector<BYTE> kept(2 * size);
    ASSERT_EQ(CompatMedia_GetDirectSoundPlayedBytes(0, kept.data(), UINT(kept.size())),
              size + size / 2);
    const struct {
        DWORD at;
        BYTE value;
    } expected[] = {{0, 0x22},       {199, 0x22},        {200, 0},
                    {size - 101, 0}, {size - 100, 0x11}, {size - 1, 0x11},
                    {size, 0x22},    {size + 199, 0x22}, {size + 200, 0}};
    for (const auto& e : expected)
        EXPECT_EQ(kept[e.at], e.value) << e.at;
    // The other device played nothing.
    EXPECT_EQ(CompatMedia_GetDirectSoundPlayedBytes(1, nullptr, 0), 0u);
}

TEST_F(DirectSoundSim, CaptureFillsFromTheSourceBehindTheCaptureCursor) {
    std::vector<int16_t> ramp(48 * 150);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = static_cast<int16_t>(i + 1);
    ASSERT_TRUE(
        CompatMedia_SetDirectSoundCaptureSource(0, ramp.data(), UINT(ramp.size() * 2), FALSE));
    Ref<IDirectSoundCapture8> dsc;
    Ref<IDirectSoundCaptureBuffer> b;
    const DWORD size = 100 * kMsBytes;
    MakeCapture(dsc, b, size);
    ASSERT_EQ(b->Start(DSCBSTART_LOOPING), DS_OK);
    DWORD status = 0;
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING));

    const struct {
        LONGLONG advance_ms;
        DWORD capture_ms, read_ms;
    } steps[] = {{0, 0, 0}, {4, 4, 0}, {26, 30, 20}, {90, 20, 10}};
    DWORD capture = 0, read = 0;
    for (const auto& s : steps) {
        if (s.advance_ms > 0)
            CompatMedia_AdvanceDeviceClocks(s.advance_ms * kMs);
        ASSERT_EQ(b->GetCurrentPosition(&capture, &read), DS_OK);
        EXPECT_EQ(capture, s.capture_ms * kMsBytes);
        EXPECT_EQ(read, s.read_ms * kMsBytes);
    }
    // 120 ms captured: the array holds the source's 20..100 ms and, wrapped
    // over its start, 100..120 ms.
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(b->Lock(90 * kMsBytes, 20 * kMsBytes, &p1, &n1, &p2, &n2, 0), DS_OK);
    ASSERT_EQ(n1, 10 * kMsBytes);
    ASSERT_EQ(n2, 10 * kMsBytes);
    const int16_t* first = static_cast<const int16_t*>(p1);
    const int16_t* second = static_cast<const int16_t*>(p2);
    EXPECT_EQ(first[0], ramp[48 * 90]);
    EXPECT_EQ(second[0], ramp[48 * 100]);
    EXPECT_EQ(second[48 * 10 - 1], ramp[48 * 110 - 1]);
    ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);

    // Past the source's end the device captures silence.
    CompatMedia_AdvanceDeviceClocks(60 * kMs);
    ASSERT_EQ(b->Lock(40 * kMsBytes, 20 * kMsBytes, &p1, &n1, &p2, &n2, 0), DS_OK);
    first = static_cast<const int16_t*>(p1);
    EXPECT_EQ(first[0], ramp[48 * 140]);
    EXPECT_EQ(first[48 * 10], 0);
    b->Unlock(p1, n1, p2, n2);
    ASSERT_EQ(b->Stop(), DS_OK);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
}

TEST_F(DirectSoundSim, LostAndTerminatedBuffersAndInjectedFailures) {
    Ref<IDirectSound8> ds;
    Ref<IDirectSoundBuffer> b;
    MakeSecondary(ds, b, 9600);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_TRUE(CompatMedia_LoseDirectSoundBuffers(0));
    DWORD status = 0;
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_BUFFERLOST));
    void* p1 = nullptr;
    DWORD n1 = 0;
    EXPECT_EQ(b->Lock(0, 10, &p1, &n1, nullptr, nullptr, 0), DSERR_BUFFERLOST);
    EXPECT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DSERR_BUFFERLOST);
    ASSERT_EQ(b->Restore(), DS_OK);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    ASSERT_TRUE(CompatMedia_TerminateDirectSoundBuffers(0));
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_TERMINATED));
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_EQ(b->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));

    // A buffer made after the event is not touched by it.
    Ref<IDirectSoundBuffer> later;
    WAVEFORMATEX f = Mono16();
    DSBUFFERDESC desc{sizeof(DSBUFFERDESC), 0, 9600, 0, &f, {}};
    ASSERT_EQ(ds->CreateSoundBuffer(&desc, &later, nullptr), DS_OK);
    ASSERT_EQ(later->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);

    CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_GET_POSITION, 2, DSERR_GENERIC);
    DWORD play = 0;
    EXPECT_EQ(b->GetCurrentPosition(&play, nullptr), DSERR_GENERIC);
    EXPECT_EQ(later->GetCurrentPosition(&play, nullptr), DSERR_GENERIC);
    EXPECT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
    CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_CREATE, 1, DSERR_ALLOCATED);
    Ref<IDirectSoundCapture8> dsc;
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &dsc, nullptr), DSERR_ALLOCATED);
    EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &dsc, nullptr), DS_OK);
}

} // namespace
