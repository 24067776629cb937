// The DirectSound back-end over the simulated DirectSound, in virtual time:
// the capture reader's half-buffer rule, headroom, delay and position; the
// playout writer's drop rules, silencing and refusals; the device class's
// data paths, down to the WAV file a simulated loudspeaker records.
#include "directsound_device.h"
#include "dscapture.h"
#include "dsplayout.h"
#include "engine_gst.h"
#include "engine_log_capture.h"

#include <dsound.h>
#include <media/control.h>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr LONGLONG kMs = 1000000;
constexpr int kMsBytes = 96;      // 48 kHz, 16-bit mono
constexpr int kBlock = 960;       // one 10 ms step
constexpr unsigned kSmall = 9600; // a 100 ms buffer, for wraps that come soon
constexpr float kSampleMs = 1.0f / 48.0f;

void Advance(LONGLONG ms) {
    CompatMedia_AdvanceDeviceClocks(ms * kMs);
}

// Samples 1, 2, 3, ... of `ms` milliseconds.
std::vector<int16_t> Ramp(int ms, int first = 1) {
    std::vector<int16_t> v(static_cast<size_t>(48 * ms));
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<int16_t>((first + static_cast<int>(i)) % 30000);
    return v;
}

std::vector<int16_t> Slice(const std::vector<int16_t>& v, int from_ms, int to_ms) {
    return std::vector<int16_t>(v.begin() + 48 * from_ms, v.begin() + 48 * to_ms);
}

void SetSource(UINT device, const std::vector<int16_t>& samples) {
    ASSERT_TRUE(CompatMedia_SetDirectSoundCaptureSource(device, samples.data(),
                                                        UINT(samples.size() * 2), FALSE));
}

std::vector<int16_t> Played(UINT device) {
    std::vector<int16_t> v(CompatMedia_GetDirectSoundPlayedBytes(device, nullptr, 0) / 2);
    CompatMedia_GetDirectSoundPlayedBytes(device, v.data(), UINT(v.size() * 2));
    return v;
}

struct Listed {
    std::string name;
    bool is_default;
};

void CollectListed(const char* name, bool is_default, void* user) {
    static_cast<std::vector<Listed>*>(user)->push_back({name, is_default});
}

class DirectSoundBackEnd : public ::testing::Test {
protected:
    void SetUp() override {
        InitEngineGst();
        CompatMedia_ResetDeviceClocks(TRUE);
        CompatMedia_ResetDirectSound();
        device_ = std::make_unique<DirectSoundDevice>(48000, 10, nullptr);
    }
    void TearDown() override {
        device_->CloseCaptureDevice();
        device_->ClosePlayoutDevice();
        device_.reset();
        CompatMedia_ResetDirectSound();
        CompatMedia_ResetDeviceClocks(FALSE);
        EXPECT_EQ(CompatMedia_DirectSoundObjects(), 0u);
    }

    std::vector<int16_t> ReadBlock(dscapture& c, int bytes = kBlock) {
        std::vector<int16_t> v(static_cast<size_t>(bytes / 2), -1);
        EXPECT_EQ(c.Read(v.data(), bytes), bytes);
        return v;
    }

    std::unique_ptr<DirectSoundDevice> device_;
};

// ---------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------

TEST_F(DirectSoundBackEnd, CaptureReadsOnlyWhatLiesStrictlyBehindTheReadCursor) {
    // The read cursor trails the capture cursor by 10 ms: at time T it
    // stands at (T - 10) mod 100 ms in the 100 ms buffer.
    const std::vector<int16_t> ramp = Ramp(300);
    const struct {
        int time_ms;
        float headroom_ms;
        int data_from_ms; // -1: silence
    } cases[] = {
        {50, 30, 10},  // end (20) behind the read cursor (40)
        {50, 10, -1},  // end at the read cursor: not enough
        {50, 5, -1},   // end ahead of it
        {125, 30, 85}, // offset wrapped back to 85, cursor past the wrap at 15
        {125, 20, 95}, // the block itself wraps: two regions
        {125, 5, -1},  // end (20) ahead of the cursor (15)
        {175, 70, -1}, // more than half a buffer back is taken as ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time_ms << " ms, headroom " << c.headroom_ms);
        CompatMedia_ResetDeviceClocks(TRUE);
        SetSource(1, ramp);
        dscapture capture(device_.get(), 48000, 2, 1, kSmall);
        ASSERT_TRUE(capture.Open(nullptr));
        capture.Start();
        Advance(c.time_ms);
        capture.ResetHeadroom(c.headroom_ms);
        const unsigned offset = capture.read_offset();
        const std::vector<int16_t> got = ReadBlock(capture);
        if (c.data_from_ms < 0)
            EXPECT_EQ(got, std::vector<int16_t>(480, 0));
        else
            EXPECT_EQ(got, Slice(ramp, c.data_from_ms, c.data_from_ms + 10));
        // Data or silence, the stream keeps its timing.
        EXPECT_EQ(capture.read_offset(), (offset + kBlock) % kSmall);
        capture.Close();
    }
}

TEST_F(DirectSoundBackEnd, CaptureHeadroomDelayAndAReaderThatRunsAhead) {
    SetSource(1, Ramp(500));
    dscapture capture(device_.get(), 48000, 2, 1, DirectSoundDevice::kBufferBytes);
    ASSERT_TRUE(capture.Open(""));
    capture.Start();
    Advance(100);
    for (float ms : {30.0f, 30.51f, 40.0f}) {
        capture.ResetHeadroom(ms);
        EXPECT_NEAR(capture.MeasureHeadroomMs(), ms, kSampleMs);
        // The capture cursor is 10 ms past the read cursor.
        EXPECT_NEAR(capture.MeasureDelayMs(), ms + 10.0f, kSampleMs);
    }
    // Five reads with no time passing: the last three find nothing
    // complete (the third ends exactly at the read cursor), get silence, and
    // leave the reader ahead of the read cursor.
    capture.ResetHeadroom(30);
    for (int i = 0; i < 5; i++) {
        const std::vector<int16_t> got = ReadBlock(capture);
        EXPECT_EQ(got == std::vector<int16_t>(480, 0), i >= 2) << i;
    }
    EXPECT_NEAR(capture.MeasureHeadroomMs(), -20.0f, kSampleMs);
    EXPECT_EQ(capture.MeasureDelayMs(), 0.0f);
    capture.Close();
}

TEST_F(DirectSoundBackEnd, CapturePositionCountsAcrossWraps) {
    const struct {
        unsigned buffer_bytes;
        int step_ms;
        int steps;
    } cases[] = {{DirectSoundDevice::kBufferBytes, 1000, 10}, {kSmall, 30, 25}, {kSmall, 49, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer_bytes);
        CompatMedia_ResetDeviceClocks(TRUE);
        dscapture capture(device_.get(), 48000, 2, 1, c.buffer_bytes);
        ASSERT_TRUE(capture.Open(nullptr));
        capture.Start();
        for (int i = 1; i <= c.steps; i++) {
            Advance(c.step_ms);
            ASSERT_EQ(capture.GetPosition(), uint64_t(i) * c.step_ms * kMsBytes) << i;
        }
        // A reset starts the count afresh from the cursor where it stands.
        capture.Reset();
        Advance(20);
        EXPECT_EQ(capture.GetPosition(), uint64_t(20 * kMsBytes));
        capture.Close();
    }
}

TEST_F(DirectSoundBackEnd, DevicesAreListedAndFoundByDescriptionAndGuidText) {
    for (const bool is_capture : {true, false}) {
        SCOPED_TRACE(is_capture ? "capture" : "playout");
        std::vector<Listed> listed;
        ASSERT_TRUE(is_capture ? device_->EnumerateCaptureDevices(CollectListed, &listed)
                               : device_->EnumeratePlayoutDevices(CollectListed, &listed));
        // The primary driver is not listed; the default voice device (1) is
        // flagged by its description only.
        ASSERT_EQ(listed.size(), 4u);
        EXPECT_EQ(listed[0].name,
                  is_capture ? "Microphone (Simulated Audio)" : "Speakers (Simulated Audio)");
        EXPECT_EQ(listed[2].name, is_capture ? "Headset Microphone (Simulated USB Audio)"
                                             : "Headset Earphone (Simulated USB Audio)");
        for (int i : {1, 3}) {
            EXPECT_EQ(listed[i].name.size(), 38u);
            EXPECT_EQ(listed[i].name.front(), '{');
            EXPECT_EQ(listed[i].name.find_first_of("abcdef"), std::string::npos);
        }
        EXPECT_FALSE(listed[0].is_default);
        EXPECT_TRUE(listed[2].is_default);
        EXPECT_FALSE(listed[1].is_default || listed[3].is_default);
    }

    // Which capture device opened shows in the data: device 0 captures a
    // ramp from 1, device 1 one from 20000.
    std::vector<Listed> listed;
    ASSERT_TRUE(device_->EnumerateCaptureDevices(CollectListed, &listed));
    const struct {
        std::string name;
        int16_t first_sample;
        bool found;
    } cases[] = {
        {listed[1].name, 1, true},                      // GUID text of device 0
        {"Microphone (Simulated Audio)", 1, true},      // description of device 0
        {listed[3].name, 20000, true},                  // GUID text of device 1
        {"Primary Sound Capture Driver", 20000, false}, // no GUID: the default
        {"microphone (simulated audio)", 20000, false}, // bytes compare exactly
        {"", 20000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineLogCapture log(AUDIO_LOG_INFO);
        CompatMedia_ResetDeviceClocks(TRUE);
        SetSource(0, Ramp(100, 1));
        SetSource(1, Ramp(100, 20000));
        dscapture capture(device_.get(), 48000, 2, 1, kSmall);
        ASSERT_TRUE(capture.Open(c.name.c_str()));
        EXPECT_TRUE(
            log.Logged(AUDIO_LOG_FAILURE, c.found ? "dscapture:: FindGuidForDevice succeeded"
                                                  : "dscapture:: FindGuidForDevice failed, using "
                                                    "DSDEVID_DefaultVoiceCapture"));
        if (!c.found) {
            EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "dscapture: Opening the GUID: "
                                                      "{DEF00003-9C6D-47ED-AAF1-4DDA8F2B5C03}"));
        }
        capture.Start();
        Advance(50);
        capture.ResetHeadroom(40);
        EXPECT_EQ(ReadBlock(capture)[0], c.first_sample);
        capture.Close();
    }

    // Playout finds its devices the same way.
    listed.clear();
    ASSERT_TRUE(device_->EnumeratePlayoutDevices(CollectListed, &listed));
    EngineLogCapture log(AUDIO_LOG_INFO);
    dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
    ASSERT_TRUE(playout.Open(listed[1].name.c_str()));
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "dsplayout:: FindGuidForDevice succeeded"));
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "dsplayout: Opening the GUID: " + listed[1].name));
    playout.Close();
}

TEST_F(DirectSoundBackEnd, CaptureFailuresReportTheirKindOrOnlyLog) {
    const struct {
        COMPAT_DSOUND_CALL call;
        bool opens;
        int error; // 0: no report
        const char* details;
        int severity;
    } cases[] = {
        {COMPAT_DSOUND_CREATE, false, 1, "dscapture::Open() DirectSoundCaptureCreate failed.", 0},
        {COMPAT_DSOUND_CREATE_BUFFER, false, 0, "", 0},
        {COMPAT_DSOUND_QUERY_BUFFER, false, 0, "", 0},
        {COMPAT_DSOUND_LOCK, true, 3, "dscapture::Reset() Lock buffer failed.", 1},
        {COMPAT_DSOUND_UNLOCK, true, 3, "dscapture::Reset() Unlock buffer failed.", 1},
        {COMPAT_DSOUND_GET_POSITION, true, 3, "dscapture::Reset() GetCurrentPosition failed.", 1},
        {COMPAT_DSOUND_START, true, 1, "dscapture::Start() Cant start capture!", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details);
        dscapture capture(device_.get(), 48000, 2, 1, kSmall);
        CompatMedia_FailNextDirectSoundCalls(c.call, 1, DSERR_GENERIC);
        EXPECT_EQ(capture.Open(""), c.opens);
        capture.Start();
        audio_error_record record{};
        ASSERT_EQ(device_->TakeError(&record, true), c.error != 0);
        if (c.error != 0) {
            EXPECT_EQ(record.error, c.error);
            EXPECT_EQ(record.platform_error, DSERR_GENERIC);
            EXPECT_STREQ(record.error_details, c.details);
            EXPECT_EQ(record.error_severity, c.severity);
            EXPECT_EQ(record.close_device, 1);
        }
        // A capture that did not start delivers nothing.
        if (c.call == COMPAT_DSOUND_START) {
            EXPECT_FALSE(capture.capturing());
            int16_t block[480];
            EXPECT_EQ(capture.Read(block, kBlock), 0);
        }
        CompatMedia_FailNextDirectSoundCalls(c.call, 0, S_OK);
        capture.Close();
    }
}

// ---------------------------------------------------------------------------
// Playout
// ---------------------------------------------------------------------------

TEST_F(DirectSoundBackEnd, PlayoutDropsBlocksThatWouldLandBehindTheWriteCursor) {
    // The write cursor leads the play cursor by 10 ms: at time T it stands at
    // (T + 10) mod 100 ms in the 100 ms buffer.
    const std::vector<int16_t> block = Ramp(10);
    const struct {
        int time_ms;
        float headroom_ms;
        bool accepted;
        const char* reason;
    } cases[] = {
        {20, 0, false, "We are too late. (virtualWritePos <= writePos)"},
        {20, -5, false, "We are too late. (virtualWritePos <= writePos)"},
        {20, 20, true, nullptr},
        {95, -15, false, "writePos has wrapped before virtualWritePos."},
        {80, 15, true, nullptr}, // the virtual position has wrapped ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time_ms << " ms, headroom " << c.headroom_ms);
        EngineLogCapture log(AUDIO_LOG_INFO);
        CompatMedia_ResetDeviceClocks(TRUE);
        dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
        ASSERT_TRUE(playout.Open(nullptr));
        playout.Start();
        Advance(c.time_ms);
        playout.ResetHeadroom(c.headroom_ms);
        const unsigned before = playout.virtual_write_pos();
        EXPECT_EQ(playout.copyData2Playout(block.data(), kBlock), c.accepted ? kBlock : 0);
        EXPECT_EQ(playout.virtual_write_pos(), c.accepted ? (before + kBlock) % kSmall : before);
        if (c.reason != nullptr) {
            EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, c.reason));
        }
        playout.Close();
    }
}

TEST_F(DirectSoundBackEnd, PlayoutRefusesLostTerminatedAndUnstartedBuffers) {
    const std::vector<int16_t> block = Ramp(10);
    const struct {
        const char* text;
        BOOL (*event)(UINT);
    } cases[] = {
        {"dsplayout:: Playout buffer lost!", CompatMedia_LoseDirectSoundBuffers},
        {"dsplayout:: DSBSTATUS_TERMINATED", CompatMedia_TerminateDirectSoundBuffers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EngineLogCapture log(AUDIO_LOG_INFO);
        dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
        ASSERT_TRUE(playout.Open(nullptr));
        playout.ResetHeadroom(40);
        playout.Start();
        ASSERT_EQ(playout.copyData2Playout(block.data(), kBlock), kBlock);
        ASSERT_TRUE(c.event(1));
        const unsigned before = playout.virtual_write_pos();
        EXPECT_EQ(playout.copyData2Playout(block.data(), kBlock), 0);
        EXPECT_EQ(playout.virtual_write_pos(), before);
        EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, c.text));
        EXPECT_FALSE(device_->HasError(false)); // nothing is reported
        playout.Close();
    }

    // A playout whose Play failed never starts: writes are refused.
    EngineLogCapture log(AUDIO_LOG_INFO);
    dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
    ASSERT_TRUE(playout.Open(nullptr));
    CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_START, 1, DSERR_BUFFERLOST);
    playout.Start();
    EXPECT_FALSE(playout.playing());
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "dsplayout:: Start() (Play) failed."));
    EXPECT_EQ(playout.copyData2Playout(block.data(), kBlock), 0);
    EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE,
                           "dsplayout:: Warning - trying to play before playout has started!"));
    EXPECT_FALSE(device_->HasError(false));
    playout.Close();
}

TEST_F(DirectSoundBackEnd, PlayoutOpenFailuresReportOpenFailed) {
    const struct {
        COMPAT_DSOUND_CALL call;
        bool opens;
        int error;
        const char* details;
    } cases[] = {
        {COMPAT_DSOUND_CREATE, false, 1, "dsplayout::Open DirectSoundCreate failed."},
        {COMPAT_DSOUND_SET_COOPERATIVE_LEVEL, false, 1,
         "dsplayout::Open SetCooperativeLevel failed."},
        {COMPAT_DSOUND_CREATE_BUFFER, false, 1, "dsplayout::Open CreateSoundBuffer failed."},
        {COMPAT_DSOUND_SET_FORMAT, false, 1, "dsplayout::Open SetFormat failed."},
        {COMPAT_DSOUND_QUERY_BUFFER, false, 1,
         "dsplayout::Open Could not create secondary sound buffer."},
        {COMPAT_DSOUND_SET_POSITION, true, 3, "dsplayout::Reset SetCurrentPosition failed."},
        {COMPAT_DSOUND_LOCK, true, 3, "dsplayout::Reset Lock playout buffer failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details);
        dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
        CompatMedia_FailNextDirectSoundCalls(c.call, 1, DSERR_NODRIVER);
        EXPECT_EQ(playout.Open(""), c.opens);
        audio_error_record record{};
        ASSERT_TRUE(device_->TakeError(&record, false));
        EXPECT_EQ(record.error, c.error);
        EXPECT_EQ(record.platform_error, DSERR_NODRIVER);
        EXPECT_STREQ(record.error_details, c.details);
        EXPECT_EQ(record.error_severity, c.error == 3 ? 1 : 0);
        EXPECT_EQ(record.close_device, 1);
        // The engine retries without closing first.
        EXPECT_TRUE(playout.Open(""));
        EXPECT_FALSE(device_->HasError(false));
        playout.Close();
    }
}

TEST_F(DirectSoundBackEnd, PlayoutNullDataQueuesZerosAndAFailedLockIsNotSuccess) {
    ASSERT_TRUE(CompatMedia_SetDirectSoundPlaybackSink(1, nullptr));
    const std::vector<int16_t> a = Ramp(10, 100);
    const std::vector<int16_t> b = Ramp(10, 5000);
    dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
    ASSERT_TRUE(playout.Open(nullptr));
    playout.ResetHeadroom(40); // stopped: the write cursor is at 0
    playout.Start();
    ASSERT_EQ(playout.copyData2Playout(a.data(), kBlock), kBlock); // 40..50 ms
    // Back over the same place with null data.
    playout.ResetHeadroom(30);
    {
        EngineLogCapture log(AUDIO_LOG_INFO);
        EXPECT_EQ(playout.copyData2Playout(nullptr, kBlock), kBlock);
        EXPECT_TRUE(log.Logged(AUDIO_LOG_INFO, "dsplayout:: Writing silence into the output "
                                               "buffer (pData2Playout == NULL)"));
    }
    ASSERT_EQ(playout.copyData2Playout(b.data(), kBlock), kBlock); // 50..60 ms
    // A block whose Lock fails is not reported as written, but the write
    // position moves on so the stream keeps its timing.
    {
        EngineLogCapture log(AUDIO_LOG_INFO);
        CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_LOCK, 1, DSERR_GENERIC);
        const unsigned before = playout.virtual_write_pos();
        EXPECT_EQ(playout.copyData2Playout(a.data(), kBlock), 0);
        EXPECT_EQ(playout.virtual_write_pos(), before + kBlock);
        EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "dsplayout:: copyData2PlayoutFailed when "
                                                  "attempting to lock the playout buffer."));
    }
    Advance(70);
    playout.GetPosition();
    const std::vector<int16_t> played = Played(1);
    ASSERT_EQ(played.size(), 48u * 70);
    EXPECT_EQ(Slice(played, 0, 50), std::vector<int16_t>(48 * 50, 0));
    EXPECT_EQ(Slice(played, 50, 60), b);
    EXPECT_EQ(Slice(played, 60, 70), std::vector<int16_t>(480, 0));
    playout.Close();
}

TEST_F(DirectSoundBackEnd, PlayoutSilencesWhatPlayedOnlyWhenItWrites) {
    ASSERT_TRUE(CompatMedia_SetDirectSoundPlaybackSink(1, nullptr));
    dsplayout playout(device_.get(), 48000, 2, 1, kSmall);
    ASSERT_TRUE(playout.Open(nullptr));
    playout.ResetHeadroom(40);
    playout.Start();
    std::vector<int16_t> written;
    for (int k = 0; k < 6; k++) { // blocks at 40..100 ms, the last write at 50 ms
        const std::vector<int16_t> block = Ramp(10, 1000 * (k + 1));
        ASSERT_EQ(playout.copyData2Playout(block.data(), kBlock), kBlock);
        written.insert(written.end(), block.begin(), block.end());
        Advance(10);
    }
    Advance(240);             // two more laps, with no writes
    playout.MeasureDelayMs(); // brings the buffer to the clock's time
    const std::vector<int16_t> played = Played(1);
    ASSERT_EQ(played.size(), 48u * 300);
    EXPECT_EQ(Slice(played, 0, 40), std::vector<int16_t>(48 * 40, 0));
    EXPECT_EQ(Slice(played, 40, 100), written);
    // Later laps: silence up to the play cursor of the last write; what
    // played after it is still there.
    for (int lap : {100, 200}) {
        EXPECT_EQ(Slice(played, lap, lap + 50), std::vector<int16_t>(48 * 50, 0)) << lap;
        EXPECT_EQ(Slice(played, lap + 50, lap + 100), Slice(written, 10, 60)) << lap;
    }
    playout.Close();
}

TEST_F(DirectSoundBackEnd, PlayoutHeadroomAndDelay) {
    dsplayout playout(device_.get(), 48000, 2, 1, DirectSoundDevice::kBufferBytes);
    ASSERT_TRUE(playout.Open(nullptr));
    playout.Start();
    Advance(100);
    for (float ms : {40.0f, 40.49f, 20.0f}) {
        playout.ResetHeadroom(ms);
        EXPECT_NEAR(playout.MeasureHeadroomMs(), ms, kSampleMs);
        EXPECT_NEAR(playout.MeasureDelayMs(), ms + 10.0f, kSampleMs);
    }
    // The writer falls behind: headroom negative, delay never.
    playout.ResetHeadroom(40);
    Advance(60);
    EXPECT_NEAR(playout.MeasureHeadroomMs(), -20.0f, kSampleMs);
    EXPECT_EQ(playout.MeasureDelayMs(), 0.0f);
    playout.Close();
}

// ---------------------------------------------------------------------------
// The device class
// ---------------------------------------------------------------------------

TEST_F(DirectSoundBackEnd, DeviceOpensTheDefaultVoiceDevicesAndKeepsTheStoredName) {
    EXPECT_EQ(device_->GetDefaultCaptureHeadroom(), 20.0f);
    char name[8] = "keep";
    EXPECT_FALSE(device_->GetDefaultCaptureDeviceName(name, sizeof name));
    EXPECT_FALSE(device_->GetDefaultPlayoutDeviceName(name, sizeof name));
    EXPECT_STREQ(name, "keep");

    // A refused read (nothing open) is a silent block of the asked size.
    std::vector<float> out(480, 0.5f);
    device_->ReadCapture(out.data(), 480);
    EXPECT_EQ(out, std::vector<float>(480, 0.0f));

    ASSERT_TRUE(device_->OpenCaptureDevice("Microphone (Simulated Audio)"));
    device_->CloseCaptureDevice();
    {
        EngineLogCapture log(AUDIO_LOG_INFO);
        ASSERT_TRUE(device_->OpenCaptureDevice(""));
        EXPECT_TRUE(log.Logged(AUDIO_LOG_FAILURE, "dscapture: Opening the GUID: "
                                                  "{DEF00003-9C6D-47ED-AAF1-4DDA8F2B5C03}"));
    }
    // The empty name stored nothing: the record still names the device
    // opened before.
    device_->SetError(3, 0, "probe", 1, 0, true);
    audio_error_record record{};
    ASSERT_TRUE(device_->TakeError(&record, true));
    EXPECT_STREQ(record.device_name, "Microphone (Simulated Audio)");

    // The microphone volume is the mixer's.
    ASSERT_TRUE(CompatMedia_SetMicrophoneVolume(1, 16384));
    float volume = 0;
    ASSERT_TRUE(device_->GetDeviceVolume(&volume));
    EXPECT_FLOAT_EQ(volume, 0.25f);
    CompatMedia_ResetMixers();
}

TEST_F(DirectSoundBackEnd, DeviceCapturePathDeliversTheSourceAfterItsHeadroom) {
    const std::vector<int16_t> ramp = Ramp(200);
    SetSource(1, ramp);
    ASSERT_TRUE(device_->OpenCaptureDevice(""));
    device_->StartCapture();
    EXPECT_NEAR(device_->GetCaptureBufferLevel(), 30.0f, kSampleMs);
    // 30 ms of headroom and 10 ms of read-cursor lag: the first three blocks
    // are the zeroed buffer, then the source from its start.
    for (int k = 0; k < 8; k++) {
        Advance(10);
        std::vector<float> out(480, 0.5f);
        device_->ReadCapture(out.data(), 480);
        std::vector<float> expected(480, 0.0f);
        if (k >= 3) {
            const std::vector<int16_t> s = Slice(ramp, 10 * (k - 3), 10 * (k - 2));
            DeviceInt16ToFloat(s.data(), expected.data(), 480);
        }
        ASSERT_EQ(out, expected) << k;
    }
    device_->StopCapture();
}

TEST_F(DirectSoundBackEnd, DeviceRateEstimatesFollowTheDeviceClock) {
    // The sound card runs 200 ppm fast against the pipeline clock.
    ClockPtr clock = TestClock();
    GstTestClock* test_clock = GST_TEST_CLOCK(clock.get());
    auto device = std::make_unique<DirectSoundDevice>(48000, 10, clock.get());
    ASSERT_TRUE(CompatMedia_SetDeviceClockPpm(0, 200.0));
    ASSERT_TRUE(device->OpenCaptureDevice(""));
    ASSERT_TRUE(device->OpenPlayoutDevice(""));
    device->StartCapture();
    device->StartPlayout();
    double rate = 0, offset = 0;
    EXPECT_FALSE(device->GetCaptureRateCoeffs(&rate, &offset));
    std::vector<float> block(480, 0.0f);
    for (int k = 0; k < 200; k++) {
        Advance(10);
        gst_test_clock_advance_time(test_clock, 10 * GST_MSECOND);
        device->ReadCapture(block.data(), 480);
        device->WritePlayout(block.data(), 480);
    }
    ASSERT_TRUE(device->GetCaptureRateCoeffs(&rate, &offset));
    EXPECT_LT(rate, 1.0 / 48000.0); // shorter sample periods than nominal
    ASSERT_TRUE(device->GetPlayoutRateCoeffs(&rate, &offset));
    EXPECT_LT(rate, 1.0 / 48000.0);
    device->StopCapture();
    device->StopPlayout();
    device->CloseCaptureDevice();
    device->ClosePlayoutDevice();
}

TEST_F(DirectSoundBackEnd, DeviceSinkWavEqualsTheWrittenBlocks) {
    const std::string path =
        testing::TempDir() + "dsound_sink_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(CompatMedia_SetDirectSoundPlaybackSink(1, path.c_str()));
    ASSERT_TRUE(device_->OpenPlayoutDevice(""));
    device_->StartPlayout(); // 40 ms ahead of the write cursor, which stands at 0
    std::vector<int16_t> written;
    for (int k = 0; k < 20; k++) {
        std::vector<float> block(480);
        for (int i = 0; i < 480; i++)
            block[i] = static_cast<float>((k * 480 + i) % 2000 - 1000) / 1000.0f;
        device_->WritePlayout(block.data(), 480);
        std::vector<int16_t> pcm(480);
        DeviceFloatToInt16(block.data(), pcm.data(), 480);
        written.insert(written.end(), pcm.begin(), pcm.end());
        Advance(10);
    }
    Advance(50);
    EXPECT_GE(device_->GetPlayoutDelay(), 0.0f); // brings the buffer to the clock's time
    device_->StopPlayout();
    device_->ClosePlayoutDevice();

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(info.frames, 48 * 250);
    std::vector<int16_t> wav(static_cast<size_t>(info.frames));
    ASSERT_EQ(sf_read_short(file, wav.data(), info.frames), info.frames);
    sf_close(file);
    EXPECT_EQ(Slice(wav, 0, 40), std::vector<int16_t>(48 * 40, 0));
    EXPECT_EQ(Slice(wav, 40, 240), written);
    EXPECT_EQ(Slice(wav, 240, 250), std::vector<int16_t>(480, 0));
    CompatMedia_ResetDirectSound();
    unlink(path.c_str());
}

} // namespace
