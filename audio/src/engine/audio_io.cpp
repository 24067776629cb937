// Device selection, reopening and the processing step of the audio engine.
#include "audio_io.h"

#include "directsound_device.h"
#include "test_device.h"
#include "wasapi_device.h"

#include <windows.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr const char* kDumpNames[4] = {"mInFromNetwork.raw", "mOutToSpeaker.raw", "mInFromMic.raw",
                                       "mOutToNetwork.raw"};

bool WindowsBeforeVista() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExW(&info) && info.dwMajorVersion < 6;
}

float* AllocBlock(int count) {
    // 64-byte alignment for the vector code; the size rounds up to it.
    const size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
    auto* p = static_cast<float*>(_aligned_malloc(bytes, 64));
    if (p)
        std::memset(p, 0, bytes);
    return p;
}

int64_t Now(GstClock* clock) {
    return static_cast<int64_t>(gst_clock_get_time(clock));
}

// Denormal results flush to zero on the engine thread: the filters decay
// into them during silence and would cost many times a normal operation.
void FlushDenormals() {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040); // flush to zero, denormals are zero
#endif
}

} // namespace

bool AudioDeviceChanged(const char* requested, const char* last_requested,
                        const char* default_name) {
    if (std::strcmp(requested, last_requested) == 0)
        return false;
    return last_requested[0] != '\0' || std::strcmp(requested, default_name) != 0;
}

bool AudioDeviceShouldOpen(bool changed, bool open, int reopen_blocked) {
    return changed || (!open && reopen_blocked == 0);
}

DeviceInterface* CreateSystemAudioDevice(int rate, int step_ms, GstClock* clock,
                                         const GstStructure* test_params) {
    if (WindowsBeforeVista()) {
        audio_log(AUDIO_LOG_INFO, "Detected Windows XP. Using DirectSound.");
        return new (std::nothrow) DirectSoundDevice(rate, step_ms, clock);
    }
    audio_log(AUDIO_LOG_INFO, "Detected Windows Vista / 7. Using WASAPI.");
    return new (std::nothrow) WasapiDevice(rate, step_ms, clock, test_params);
}

AudioIO::AudioIO(GstClock* clock, int step_ms, int use_test_device, const GstStructure* test_params,
                 AecControl::Creator create_aec)
    : AudioIO(clock, step_ms,
              std::unique_ptr<DeviceInterface>(
                  use_test_device ? new (std::nothrow) TestDevice(kRate, step_ms, clock)
                                  : CreateSystemAudioDevice(kRate, step_ms, clock, test_params)),
              create_aec) {}

AudioIO::AudioIO(GstClock* clock, int step_ms, std::unique_ptr<DeviceInterface> device,
                 AecControl::Creator create_aec)
    : device_(std::move(device)), aec_(create_aec), playout_headroom_(step_ms, 20.0f, 10.0f),
      capture_headroom_(step_ms, 10.0f, 20.0f) {
    if (audio_log_get_level() == AUDIO_LOG_DEBUG)
        OpenDumps();
    if (clock)
        clock_ = GST_CLOCK(gst_object_ref(clock));

    audio_log(AUDIO_LOG_SETTINGS,
              "audioio:: Initial settings:\n\t speaker gain = %2.1f\n\t mic gain = %2.1f\n\t "
              "use_aec=%d\n\t use_agc=%d\t use_acc=%d\n\t use_noisered=%d\n",
              speaker_gain_, mic_gain_, use_aec_, use_agc_, use_acc_, use_noisered_);

    if (device_) {
        device_->GetDefaultCaptureDeviceName(default_input_, kTextLen);
        device_->GetDefaultPlayoutDeviceName(default_output_, kTextLen);
        capture_headroom_ = HeadroomControl(step_ms, device_->GetDefaultCaptureHeadroom(), 20.0f);
    }
    playout_delay_ = playout_headroom_.Current();
    capture_delay_ = capture_headroom_.Current();
    speaker_delay_ = playout_delay_;
    mic_delay_ = capture_delay_;
    aec_.SetDelay(playout_delay_ + capture_delay_);

    mic_block_ = AllocBlock(kMaxCount);
    speaker_block_ = AllocBlock(kMaxCount);
    far_mix_ = AllocBlock(kMaxCount);
}

AudioIO::~AudioIO() {
    CloseOutput();
    CloseInput();
    device_.reset();
    CloseDumps();
    if (clock_)
        gst_object_unref(clock_);
    _aligned_free(mic_block_);
    _aligned_free(speaker_block_);
    _aligned_free(far_mix_);
}

void AudioIO::AfterOpen() {
    if (WindowsBeforeVista() && first_open_)
        Sleep(10);
    first_open_ = false;
}

bool AudioIO::OpenOutput(const char* name) {
    if (device_ && device_->OpenPlayoutDevice(name)) {
        device_->StartPlayout();
        device_->SetPlayoutHeadroom(playout_headroom_.Current());
        playout_open_ = true;
        audio_copy_text(current_output_, kTextLen, name);
        audio_log(AUDIO_LOG_INFO, "Opened Ouputdevice %s", name);
        AfterOpen();
        return true;
    }
    audio_log(AUDIO_LOG_FAILURE, "Failed to open Outputdevice %s", name);
    if (device_ && !device_->HasError(false))
        device_->SetError(AUDIO_ERROR_OPEN_FAILED, 0, "Failed to open playout device", 0, 0, false);
    return false;
}

bool AudioIO::OpenInput(const char* name) {
    if (device_ && device_->OpenCaptureDevice(name)) {
        device_->StartCapture();
        device_->SetCaptureHeadroom(capture_headroom_.Current());
        capture_open_ = true;
        audio_copy_text(current_input_, kTextLen, name);
        audio_log(AUDIO_LOG_INFO, "Opened Inputdevice %s", name);
        AfterOpen();
        return true;
    }
    audio_log(AUDIO_LOG_FAILURE, "Failed to open Inputdevice %s", name);
    if (device_ && !device_->HasError(true))
        device_->SetError(AUDIO_ERROR_OPEN_FAILED, 0, "Failed to open capture device", 0, 0, true);
    return false;
}

void AudioIO::CloseOutput() {
    if (!playout_open_)
        return;
    if (device_) {
        device_->StopPlayout();
        device_->ClosePlayoutDevice();
    }
    playout_open_ = false;
    current_output_[0] = '\0';
    audio_log(AUDIO_LOG_INFO, "Closed Outputdevice");
}

void AudioIO::CloseInput() {
    if (!capture_open_)
        return;
    level_control_.Release();
    if (device_) {
        device_->StopCapture();
        device_->CloseCaptureDevice();
    }
    capture_open_ = false;
    current_input_[0] = '\0';
    audio_log(AUDIO_LOG_INFO, "Closed Inputdevice");
}

void AudioIO::InitDevices(AudioIOSettings* settings) {
    char output[kTextLen];
    char input[kTextLen];
    audio_copy_text(output, kTextLen, settings->playout_device);
    audio_copy_text(input, kTextLen, settings->capture_device);

    const bool output_changed = AudioDeviceChanged(output, requested_output_, default_output_);
    const bool input_changed = AudioDeviceChanged(input, requested_input_, default_input_);
    const bool open_output = AudioDeviceShouldOpen(output_changed, playout_open_,
                                                   settings->playout_error.reopen_blocked);
    const bool open_input =
        AudioDeviceShouldOpen(input_changed, capture_open_, settings->capture_error.reopen_blocked);
    if (open_output || open_input)
        audio_log(AUDIO_LOG_INFO,
                  "InitDevices new output %s old output %s (default %s) and new input %s old "
                  "input %s (default %s).",
                  output, current_output_, default_output_, input, current_input_, default_input_);

    if (output_changed && playout_open_)
        CloseOutput();
    if (open_output) {
        audio_copy_text(requested_output_, kTextLen, output);
        OpenOutput(output);
    }
    if (input_changed && capture_open_)
        CloseInput();
    if (open_input) {
        audio_copy_text(requested_input_, kTextLen, input);
        OpenInput(input);
    }
    if (device_)
        device_->SetRateEstimation(settings->use_acc != 0);
}

void AudioIO::TakeErrors(AudioIOSettings* settings) {
    settings->capture_error.error = 0;
    settings->playout_error.error = 0;
    if (!device_)
        return;
    bool close = false;
    if (device_->TakeError(&settings->capture_error, true)) {
        device_->HandleError(&settings->capture_error, true, &close);
        if (close && capture_open_)
            CloseInput();
    }
    close = false;
    if (device_->TakeError(&settings->playout_error, false)) {
        device_->HandleError(&settings->playout_error, false, &close);
        if (close && playout_open_)
            CloseOutput();
    }
}

void AudioIO::Process(const float* far_end, float* mic_out, int count, int channels, int offset,
                      AudioIOSettings* settings) {
    if (count <= 0 || count > kMaxCount || !mic_block_ || !speaker_block_ || !far_mix_) {
        audio_log(AUDIO_LOG_FAILURE, "audioio::process: cannot process %d samples", count);
        return;
    }
    FlushDenormals();
    // 1. The step's clock.
    GstClock* clock = clock_ ? GST_CLOCK(gst_object_ref(clock_)) : gst_system_clock_obtain();
    const int64_t t0 = Now(clock);

    // 2. The device check.
    InitDevices(settings);

    // 3. The microphone block.
    float* mic = mic_block_;
    const int64_t t1 = Now(clock);
    settings->aio_init = t1 - t0;

    // 4. Capture.
    if (capture_open_) {
        device_->ReadCapture(mic, count);
        if (!level_control_.IsActive())
            level_control_.Activate(device_.get());
    } else {
        std::fill(mic, mic + count, 0.0f);
    }
    const int64_t t2 = Now(clock);
    settings->aio_capture = t2 - t1;

    // 5. The use flags.
    use_aec_ = settings->use_aec;
    use_agc_ = settings->use_agc;
    use_acc_ = settings->use_acc;
    use_noisered_ = settings->use_noisered;

    // 6. Delays.
    if (capture_level_ >= 0.0f) {
        if (capture_open_)
            capture_delay_ +=
                (std::max(0.0f, device_->GetCaptureDelay()) - capture_delay_) * 0.025f;
        else
            capture_delay_ = capture_headroom_.Current();
        settings->mic_delay = capture_delay_;
    }
    if (playout_level_ >= 0.0f) {
        if (playout_open_)
            playout_delay_ +=
                (std::max(0.0f, device_->GetPlayoutDelay()) - playout_delay_) * 0.025f;
        else
            playout_delay_ = playout_headroom_.Current();
        settings->speaker_delay = playout_delay_;
    }
    const float echo_delay = settings->speaker_delay + settings->mic_delay;

    // 7. The far-end mix.
    float* speaker = speaker_block_;
    float* far_mix = far_mix_;
    std::fill(far_mix, far_mix + count, 0.0f);
    for (int c = 0; c < channels; c++) {
        for (int i = 0; i < count; i++)
            far_mix[i] += far_end[(offset + i) * channels + c];
    }

    // 8. Echo cancellation.
    if (capture_open_ && playout_open_ && use_aec_ && count % kBlock == 0) {
        aec_.SetDelay(echo_delay);
        aec_.Process(far_mix, mic, speaker, mic_out, count);
    } else {
        std::copy(far_mix, far_mix + count, speaker);
        std::copy(mic, mic + count, mic_out);
    }

    // 9. Clipping.
    int clipped = 0;
    for (int i = 0; i < count; i++) {
        if (mic_out[i] > 1.0f) {
            mic_out[i] = 1.0f;
            clipped++;
        } else if (mic_out[i] < -1.0f) {
            mic_out[i] = -1.0f;
            clipped++;
        }
    }
    if (clipped > 0)
        audio_log(AUDIO_LOG_INFO, "Clipped %d samples. \n", clipped);
    if (clipped > 0.9 * count) {
        audio_log(AUDIO_LOG_FAILURE, "Encountered severe clipping, resetting AEC.");
        aec_.Reset();
    }

    // 10. Gain control.
    if (capture_open_ && use_agc_)
        agc_.Process(mic_out, count);
    const int64_t t3 = Now(clock);
    settings->aio_process = t3 - t2;

    // 11. Playout.
    if (playout_open_)
        device_->WritePlayout(speaker, count);
    const int64_t t4 = Now(clock);
    settings->aio_playout = t4 - t3;

    // 12. Headroom adaptation.
    if (capture_open_) {
        capture_level_ = device_->GetCaptureBufferLevel();
        if (capture_headroom_.Update(capture_level_))
            device_->SetCaptureHeadroom(capture_headroom_.Current());
    }
    if (playout_open_) {
        playout_level_ = device_->GetPlayoutBufferLevel();
        if (playout_headroom_.Update(playout_level_))
            device_->SetPlayoutHeadroom(playout_headroom_.Current());
    }

    // 13. Debug dumps.
    if (audio_log_get_level() == AUDIO_LOG_DEBUG)
        WriteDumps(far_mix, speaker, mic, mic_out, count);

    // 14. Error hand-over.
    TakeErrors(settings);

    // 15. The step's end.
    const int64_t t5 = Now(clock);
    settings->aio_cleanup = t5 - t4;
    gst_object_unref(clock);
}

void AudioIO::OpenDumps() {
    char path[1024];
    if (audio_dump_path(path, sizeof path, "audiostatistics.dat"))
        stats_dump_ = std::fopen(path, "wb");
    if (stats_dump_) {
        audio_log(AUDIO_LOG_DEBUG,
                  "audioio::Opened %s for periodically dumping audioio statistics.", path);
        const float first = 40.0f;
        std::fwrite(&first, sizeof first, 1, stats_dump_);
    } else {
        audio_log(AUDIO_LOG_DEBUG,
                  "audioio::Opened could NOT open %s for periodically dumping audioio statistics.",
                  path);
    }
    for (int i = 0; i < 4; i++) {
        if (audio_dump_path(path, sizeof path, kDumpNames[i]))
            dumps_[i] = std::fopen(path, "wb");
    }
}

void AudioIO::CloseDumps() {
    if (stats_dump_)
        std::fclose(stats_dump_);
    stats_dump_ = nullptr;
    for (FILE*& f : dumps_) {
        if (f)
            std::fclose(f);
        f = nullptr;
    }
}

void AudioIO::WriteDumps(const float* far_mix, const float* speaker, const float* mic,
                         const float* mic_out, int count) {
    if (++dump_counter_ * 20 >= 40) {
        dump_counter_ = 0;
        if (stats_dump_) {
            const float pair[2] = {playout_headroom_.Current() + playout_level_,
                                   capture_headroom_.Current() + capture_level_};
            std::fwrite(pair, sizeof(float), 2, stats_dump_);
        }
    }
    const float* blocks[4] = {far_mix, speaker, mic, mic_out};
    for (int i = 0; i < 4; i++) {
        if (dumps_[i])
            std::fwrite(blocks[i], sizeof(float), count, dumps_[i]);
    }
}
