// The audio device base: rings, drift and rate conversion, 16-bit samples,
// error records and fault injection around a device back-end.
#include "device_interface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

const int DeviceInterface::kSupportedRates[11] = {192000, 96000, 88200, 48000, 44100, 32000,
                                                  24000,  22050, 16000, 11025, 8000};

namespace {

constexpr int kRingLengthMs = 2000;

int BytesPerSample(int data_type) {
    switch (data_type) {
    case kDeviceFloat32:
        return 4;
    case kDeviceInt16:
        return 2;
    default:
        return 0;
    }
}

} // namespace

void DeviceInt16ToFloat(const int16_t* in, float* out, int n) {
    for (int i = 0; i < n; i++)
        out[i] = in[i] * 3.0518509e-05f;
}

void DeviceFloatToInt16(const float* in, int16_t* out, int n) {
    for (int i = 0; i < n; i++) {
        const float v = in[i] * 32767.0f;
        if (v >= 32767.0f)
            out[i] = 32767;
        else if (v <= -32768.0f)
            out[i] = -32768;
        else if (v == v)
            out[i] = static_cast<int16_t>(v); // truncates towards zero
        else
            out[i] = 0; // not a number
    }
}

DeviceInterface::DeviceInterface(int engine_rate, int step_ms, GstClock* clock,
                                 const GstStructure* test_params)
    : engine_rate_(engine_rate), step_ms_(step_ms) {
    if (clock != nullptr)
        clock_ = GST_CLOCK(gst_object_ref(clock));
    char capture_name[AUDIO_TEXT_LEN] = "";
    char playout_name[AUDIO_TEXT_LEN] = "";
    bool debug = false;
    if (audio_log_get_level() == AUDIO_LOG_DEBUG) {
        debug = audio_dump_path(capture_name, sizeof capture_name, "ringbuffer_capture") &&
                audio_dump_path(playout_name, sizeof playout_name, "ringbuffer_playout");
    }
    capture_ring_ = new AudioRingbuffer(clock_, debug ? capture_name : nullptr);
    playout_ring_ = new AudioRingbuffer(clock_, debug ? playout_name : nullptr);
    capture_drift_ = new DriftResampler(DriftResampler::kCapture);
    playout_drift_ = new DriftResampler(DriftResampler::kPlayout);
    capture_converter_ = new DeviceRateConverter();
    playout_converter_ = new DeviceRateConverter();
    volume_ = 1.0f;
    capture_ring_->SetRateEstimation(true);
    playout_ring_->SetRateEstimation(true);
    std::memset(&capture_record_, 0, sizeof capture_record_);
    std::memset(&playout_record_, 0, sizeof playout_record_);
    if (test_params != nullptr) {
        capture_faults_ = new Faults();
        playout_faults_ = new Faults();
        const struct {
            const char* key;
            int* value;
        } keys[] = {
            {"capture-fail-event-wait-count", &capture_faults_->event_wait_count},
            {"capture-fail-with-no-data-count", &capture_faults_->with_no_data_count},
            {"capture-fail-device-open", &capture_faults_->device_open},
            {"playout-fail-event-wait-count", &playout_faults_->event_wait_count},
            {"playout-fail-with-no-data-count", &playout_faults_->with_no_data_count},
            {"playout-fail-device-open", &playout_faults_->device_open},
        };
        for (const auto& k : keys) {
            if (!gst_structure_get_int(test_params, k.key, k.value))
                *k.value = 0;
        }
    }
}

DeviceInterface::~DeviceInterface() {
    delete capture_ring_;
    delete playout_ring_;
    delete capture_drift_;
    delete playout_drift_;
    delete capture_converter_;
    delete playout_converter_;
    delete capture_faults_;
    delete playout_faults_;
    if (clock_ != nullptr)
        gst_object_unref(clock_);
}

float DeviceInterface::GetDefaultCaptureHeadroom() {
    return 20.0f;
}

bool DeviceInterface::ValidateCaptureDeviceSampleRate() {
    return ValidateRate(true);
}

bool DeviceInterface::ValidatePlayoutDeviceSampleRate() {
    return ValidateRate(false);
}

bool DeviceInterface::ValidateRate(bool is_capture) {
    int rate = 0;
    const bool ok =
        is_capture ? GetCaptureDeviceSampleRate(&rate) : GetPlayoutDeviceSampleRate(&rate);
    if (!ok)
        return false;
    return std::find(std::begin(kSupportedRates), std::end(kSupportedRates), rate) !=
           std::end(kSupportedRates);
}

void DeviceInterface::HandleError(const audio_error_record* record, bool, bool* close) {
    if (record != nullptr && close != nullptr && record->close_device == 1)
        *close = true;
}

bool DeviceInterface::OpenPlayoutDevice(const char* name) {
    return OpenDirection(name, false);
}

bool DeviceInterface::OpenCaptureDevice(const char* name) {
    return OpenDirection(name, true);
}

bool DeviceInterface::OpenDirection(const char* name, bool is_capture) {
    if (name == nullptr)
        name = "";
    audio_error_record& record = is_capture ? capture_record_ : playout_record_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (name[0] != '\0') {
            audio_copy_text(record.device_name, sizeof record.device_name, name);
        } else {
            // A device without a default name leaves the stored one.
            char buf[AUDIO_TEXT_LEN];
            std::memcpy(buf, record.device_name, sizeof buf);
            const bool got = is_capture ? DeviceGetDefaultCaptureName(buf, AUDIO_TEXT_LEN - 1)
                                        : DeviceGetDefaultPlayoutName(buf, AUDIO_TEXT_LEN - 1);
            if (got) {
                buf[AUDIO_TEXT_LEN - 1] = '\0';
                std::memcpy(record.device_name, buf, sizeof buf);
            }
        }
    }
    Faults* faults = is_capture ? capture_faults_ : playout_faults_;
    if (faults != nullptr) {
        if (faults->device_open > 0) {
            faults->device_open--;
            return false;
        }
        if (faults->device_open < 0)
            return false;
    }
    if (!(is_capture ? DeviceOpenCapture(name) : DeviceOpenPlayout(name)))
        return false;
    if (is_capture ? ValidateCaptureDeviceSampleRate() : ValidatePlayoutDeviceSampleRate())
        return true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record.error = AUDIO_ERROR_OPEN_FAILED;
        record.platform_error = 0;
        audio_copy_text(record.error_details, sizeof record.error_details,
                        is_capture ? "DeviceInterface::ValidateCaptureDeviceSampleRate failed"
                                   : "DeviceInterface::ValidatePlayoutDeviceSampleRate failed");
        record.error_severity = 0;
        record.close_device = 0;
        record.reopen_blocked = 1;
        record.backoff_stage = 0;
        record.reported = 0;
    }
    if (is_capture)
        CloseCaptureDevice();
    else
        ClosePlayoutDevice();
    return false;
}

bool DeviceInterface::EnumeratePlayoutDevices(DeviceCallback callback, void* user) {
    return DeviceEnumeratePlayout(callback, user);
}

bool DeviceInterface::EnumerateCaptureDevices(DeviceCallback callback, void* user) {
    return DeviceEnumerateCapture(callback, user);
}

void DeviceInterface::StartPlayout() {
    playout_ring_->EnableRead();
    playout_ring_->EnableWrite();
    DeviceStartPlayout();
}

void DeviceInterface::StartCapture() {
    capture_ring_->EnableRead();
    capture_ring_->EnableWrite();
    DeviceStartCapture();
}

void DeviceInterface::StopPlayout() {
    playout_ring_->DisableRead();
    playout_ring_->DisableWrite();
    DeviceStopPlayout();
}

void DeviceInterface::StopCapture() {
    capture_ring_->DisableRead();
    capture_ring_->DisableWrite();
    DeviceStopCapture();
}

bool DeviceInterface::GetDefaultCaptureDeviceName(char* buf, int len) {
    return DeviceGetDefaultCaptureName(buf, len);
}

bool DeviceInterface::GetDefaultPlayoutDeviceName(char* buf, int len) {
    return DeviceGetDefaultPlayoutName(buf, len);
}

bool DeviceInterface::WritePlayoutData(const void* data, int bytes) {
    const int sample_bytes = playout_data_type_ == kDeviceInt16 ? 2 : 4;
    return playout_ring_->Write(data, bytes, sample_bytes);
}

bool DeviceInterface::ReadCaptureData(void* data, int bytes) {
    const int sample_bytes = capture_data_type_ == kDeviceInt16 ? 2 : 4;
    return capture_ring_->Read(data, bytes, sample_bytes);
}

void DeviceInterface::ResetPlayout() {}

void DeviceInterface::ResetCapture() {}

bool DeviceInterface::GetPlayoutRateCoeffs(double* rate, double* offset) {
    return playout_ring_->GetRateCoeffs(rate, offset);
}

bool DeviceInterface::GetCaptureRateCoeffs(double* rate, double* offset) {
    return capture_ring_->GetRateCoeffs(rate, offset);
}

float DeviceInterface::GetCaptureBufferLevel() {
    return DeviceCaptureBufferLevel();
}

float DeviceInterface::GetPlayoutBufferLevel() {
    return DevicePlayoutBufferLevel();
}

float DeviceInterface::GetCaptureDelay() {
    return std::max(DeviceCaptureDelay(), 0.0f);
}

float DeviceInterface::GetPlayoutDelay() {
    return std::max(DevicePlayoutDelay(), 0.0f);
}

void DeviceInterface::SetCaptureHeadroom(float ms) {
    DeviceSetCaptureHeadroom(ms);
}

void DeviceInterface::SetPlayoutHeadroom(float ms) {
    DeviceSetPlayoutHeadroom(ms);
}

bool DeviceInterface::GetDeviceVolume(float* volume) {
    return DeviceGetVolume(volume);
}

bool DeviceInterface::SetDeviceVolume(float volume) {
    return DeviceSetVolume(volume);
}

float DeviceInterface::DeviceCaptureBufferLevel() {
    return 0.0f;
}

float DeviceInterface::DevicePlayoutBufferLevel() {
    return 0.0f;
}

float DeviceInterface::DeviceCaptureDelay() {
    return 0.0f;
}

float DeviceInterface::DevicePlayoutDelay() {
    return 0.0f;
}

void DeviceInterface::DeviceSetCaptureHeadroom(float ms) {
    audio_log(AUDIO_LOG_INFO, "Should reset headroom to %f. \n", ms);
}

void DeviceInterface::DeviceSetPlayoutHeadroom(float ms) {
    audio_log(AUDIO_LOG_INFO, "Should reset headroom to %f. \n", ms);
}

bool DeviceInterface::DeviceGetVolume(float* volume) {
    *volume = volume_;
    return true;
}

bool DeviceInterface::DeviceSetVolume(float volume) {
    volume_ = volume;
    return true;
}

bool DeviceInterface::GetCaptureDeviceSampleRate(int* rate) {
    *rate = 48000;
    return true;
}

bool DeviceInterface::GetPlayoutDeviceSampleRate(int* rate) {
    *rate = 48000;
    return true;
}

void DeviceInterface::SetError(int error, int platform_error, const char* details, int severity,
                               int close_device, bool is_capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_error_record& record = is_capture ? capture_record_ : playout_record_;
    record.error = error;
    record.platform_error = platform_error;
    audio_copy_text(record.error_details, sizeof record.error_details, details);
    record.error_severity = severity;
    record.close_device = close_device;
    record.reopen_blocked = 1;
    record.backoff_stage = 0;
    record.reported = 0;
}

bool DeviceInterface::HasError(bool is_capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    return (is_capture ? capture_record_ : playout_record_).error != 0;
}

bool DeviceInterface::TakeError(audio_error_record* out, bool is_capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_error_record& record = is_capture ? capture_record_ : playout_record_;
    if (record.error == 0 || record.reported)
        return false;
    *out = record;
    record.reported = 1;
    record.error = 0;
    return true;
}

void DeviceInterface::SetRateEstimation(bool on) {
    capture_ring_->SetRateEstimation(on);
    playout_ring_->SetRateEstimation(on);
}

void DeviceInterface::ConfigureCapture(int samplerate, int headroom_ms, int data_type,
                                       int priority) {
    capture_data_type_ = data_type;
    int bytes = BytesPerSample(data_type);
    if (bytes == 0) {
        audio_log(AUDIO_LOG_CONFIG, "DeviceInterface::ConfigureCapture: Unknown data_type (%d)",
                  data_type);
    }
    capture_ring_->Configure(samplerate, kRingLengthMs,
                             static_cast<unsigned>(std::max(headroom_ms, 0)), bytes, 1, priority);
    capture_drift_->Configure(samplerate, step_ms_);
    capture_converter_->Configure(samplerate, engine_rate_);
    audio_log(AUDIO_LOG_SETTINGS,
              "DeviceInterface::ConfigureCapture:\n\t samplerate = %d\n\t headroom = %d\n\t "
              "data_type = %d\n\t priority = %d\n\t bytes_per_sample = %d",
              samplerate, headroom_ms, data_type, priority, bytes);
}

void DeviceInterface::ConfigurePlayout(int samplerate, int headroom_ms, int data_type,
                                       int priority) {
    playout_data_type_ = data_type;
    int bytes = BytesPerSample(data_type);
    if (bytes == 0) {
        audio_log(AUDIO_LOG_CONFIG, "DeviceInterface::ConfigurePlayout: Unknown data_type (%d)",
                  data_type);
    }
    playout_drift_->Configure(samplerate, step_ms_);
    playout_converter_->Configure(engine_rate_, samplerate);
    playout_ring_->Configure(samplerate, kRingLengthMs,
                             static_cast<unsigned>(std::max(headroom_ms, 0)), bytes, 0, priority);
    audio_log(AUDIO_LOG_SETTINGS,
              "DeviceInterface::ConfigurePlayout:\n\t samplerate = %d\n\t headroom = %d\n\t "
              "data_type = %d\n\t priority = %d\n\t bytes_per_sample = %d",
              samplerate, headroom_ms, data_type, priority, bytes);
}

void DeviceInterface::ReadCapture(float* out, int count) {
    if (count <= 0)
        return;
    const int n = capture_converter_->InputCount(count);
    double rate = 0.0, offset = 0.0;
    const bool drift = GetCaptureRateCoeffs(&rate, &offset);
    int m = n;
    if (drift) {
        int nominal = 0;
        capture_drift_->SetRate(rate, 0.0, &nominal, &m);
    }
    device_block_.assign(static_cast<size_t>(std::max(m, n)), 0.0f);
    bool delivered;
    if (capture_data_type_ == kDeviceInt16) {
        int16_block_.assign(static_cast<size_t>(m), 0);
        delivered = ReadCaptureData(int16_block_.data(), m * 2);
        if (delivered)
            DeviceInt16ToFloat(int16_block_.data(), device_block_.data(), m);
    } else {
        delivered = ReadCaptureData(device_block_.data(), m * 4);
    }
    if (!delivered)
        std::fill(device_block_.begin(), device_block_.end(), 0.0f);
    const float* rate_in = device_block_.data();
    if (drift) {
        drift_block_.assign(static_cast<size_t>(n), 0.0f);
        if (!capture_drift_->Process(device_block_.data(), m, drift_block_.data(), n))
            std::fill(drift_block_.begin(), drift_block_.end(), 0.0f);
        rate_in = drift_block_.data();
    }
    // The converter may write a little more than asked; the engine takes
    // exactly `count`.
    std::vector<float> converted(
        static_cast<size_t>(std::max(capture_converter_->OutputCount(n), count)), 0.0f);
    capture_converter_->Process(rate_in, converted.data(), n);
    std::copy(converted.begin(), converted.begin() + count, out);
}

void DeviceInterface::WritePlayout(const float* in, int count) {
    if (count <= 0)
        return;
    const int n = playout_converter_->OutputCount(count);
    device_block_.assign(static_cast<size_t>(std::max(n, count)), 0.0f);
    playout_converter_->Process(in, device_block_.data(), count);
    double rate = 0.0, offset = 0.0;
    const float* block = device_block_.data();
    int m = n;
    if (GetPlayoutRateCoeffs(&rate, &offset)) {
        int nominal = 0;
        playout_drift_->SetRate(rate, 0.0, &nominal, &m);
        drift_block_.assign(static_cast<size_t>(m), 0.0f);
        if (!playout_drift_->Process(device_block_.data(), n, drift_block_.data(), m))
            std::fill(drift_block_.begin(), drift_block_.end(), 0.0f);
        block = drift_block_.data();
    }
    if (playout_data_type_ == kDeviceInt16) {
        int16_block_.resize(static_cast<size_t>(m));
        DeviceFloatToInt16(block, int16_block_.data(), m);
        WritePlayoutData(int16_block_.data(), m * 2);
    } else {
        WritePlayoutData(block, m * 4);
    }
}
