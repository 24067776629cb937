// The audio device engine: one back-end device object (WASAPI, DirectSound
// or the test device), the device check that opens, closes and reopens each
// direction by name, the 10 ms processing step between the far-end streams,
// the microphone and the loudspeaker, and the take-over of device errors.
// Everything runs on the engine thread; nothing here is locked.
#ifndef RUVO_AUDIO_IO_H
#define RUVO_AUDIO_IO_H

#include "aec_control.h"
#include "agc_control.h"
#include "audio_settings.h"
#include "device_interface.h"
#include "headroom_control.h"
#include "level_control.h"

#include <gst/gst.h>

#include <cstdio>
#include <memory>

// Whether a direction's requested device differs from the one asked for
// last: a request for the default device by its name, while the default was
// asked for by the empty name, is no change.
bool AudioDeviceChanged(const char* requested, const char* last_requested,
                        const char* default_name);

// Whether the device check opens a direction: on a change, or when it is
// closed and its reopening is not blocked.
bool AudioDeviceShouldOpen(bool changed, bool open, int reopen_blocked);

// The back-end the Windows version selects: DirectSound below major version
// 6, WASAPI otherwise. Logs which one.
DeviceInterface* CreateSystemAudioDevice(int rate, int step_ms, GstClock* clock,
                                         const GstStructure* test_params);

class AudioIO {
public:
    static constexpr int kRate = 48000;
    static constexpr int kBlock = 480;
    static constexpr int kTextLen = AUDIO_TEXT_LEN;

    AudioIO(GstClock* clock, int step_ms, int use_test_device, const GstStructure* test_params,
            AecControl::Creator create_aec = aec_create);
    // Over a device made by the caller (null: no device).
    AudioIO(GstClock* clock, int step_ms, std::unique_ptr<DeviceInterface> device,
            AecControl::Creator create_aec = aec_create);
    ~AudioIO();
    AudioIO(const AudioIO&) = delete;
    AudioIO& operator=(const AudioIO&) = delete;

    void InitDevices(AudioIOSettings* settings);
    void TakeErrors(AudioIOSettings* settings);
    void CloseOutput();
    void CloseInput();
    // count is a multiple of 480 and at most kMaxCount.
    void Process(const float* far_end, float* mic_out, int count, int channels, int offset,
                 AudioIOSettings* settings);

    static constexpr int kMaxCount = 4 * kBlock;

    DeviceInterface* device() { return device_.get(); }
    bool playout_open() const { return playout_open_; }
    bool capture_open() const { return capture_open_; }
    const char* current_output() const { return current_output_; }
    const char* current_input() const { return current_input_; }
    const char* default_output() const { return default_output_; }
    const char* default_input() const { return default_input_; }
    const HeadroomControl& capture_headroom() const { return capture_headroom_; }
    const HeadroomControl& playout_headroom() const { return playout_headroom_; }
    float capture_delay() const { return capture_delay_; }
    float playout_delay() const { return playout_delay_; }
    const AecControl& aec() const { return aec_; }

private:
    bool OpenOutput(const char* name);
    bool OpenInput(const char* name);
    void AfterOpen();
    void OpenDumps();
    void CloseDumps();
    void WriteDumps(const float* far_mix, const float* speaker, const float* mic,
                    const float* mic_out, int count);

    GstClock* clock_ = nullptr;
    std::unique_ptr<DeviceInterface> device_;
    AecControl aec_;
    AgcControl agc_;
    HeadroomControl playout_headroom_;
    HeadroomControl capture_headroom_;
    LevelControl level_control_;

    bool playout_open_ = false;
    bool capture_open_ = false;
    char current_output_[kTextLen] = {};
    char current_input_[kTextLen] = {};
    // The names last asked for, open or not: a request that keeps failing
    // is no change, so only the caller's reopen rule retries it.
    char requested_output_[kTextLen] = {};
    char requested_input_[kTextLen] = {};
    char default_output_[kTextLen] = {};
    char default_input_[kTextLen] = {};
    bool first_open_ = true;

    // The engine's own copy of the first settings.
    float speaker_gain_ = 1.0f;
    float mic_gain_ = 1.0f;
    float speaker_delay_ = 20.0f;
    float mic_delay_ = 20.0f;
    int use_aec_ = 1;
    int use_agc_ = 1;
    int use_acc_ = 1;
    int use_noisered_ = 1;

    float capture_delay_ = 0.0f;
    float playout_delay_ = 0.0f;
    float capture_level_ = 0.0f;
    float playout_level_ = 0.0f;

    // The step's blocks, made once.
    float* mic_block_ = nullptr;
    float* speaker_block_ = nullptr;
    float* far_mix_ = nullptr;

    FILE* stats_dump_ = nullptr;
    FILE* dumps_[4] = {};
    int dump_counter_ = 0;
};

#endif
