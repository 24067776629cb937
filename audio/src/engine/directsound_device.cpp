// The DirectSound device: the DirectSound capture and playout objects under
// the device base, with their clock-rate estimators.
#include "directsound_device.h"

#include "level_control.h"

#include <cstring>

DirectSoundDevice::DirectSoundDevice(int rate, int step_ms, GstClock* clock)
    : DeviceInterface(rate, step_ms, clock, nullptr) {
    capture_ = new dscapture(this, rate, 2, 1, kBufferBytes);
    playout_ = new dsplayout(this, rate, 2, 1, kBufferBytes);
    playout_rate_.Reset(rate);
    capture_rate_.Reset(rate);
}

DirectSoundDevice::~DirectSoundDevice() {
    delete playout_;
    delete capture_;
}

void DirectSoundDevice::ClosePlayoutDevice() {
    playout_->Close();
}

void DirectSoundDevice::CloseCaptureDevice() {
    capture_->Close();
}

void DirectSoundDevice::ResetPlayout() {
    playout_->Reset();
}

void DirectSoundDevice::ResetCapture() {
    capture_->Reset();
}

bool DirectSoundDevice::GetPlayoutRateCoeffs(double* rate, double* offset) {
    return playout_rate_.CalculateRateCoeffs(rate, offset);
}

bool DirectSoundDevice::GetCaptureRateCoeffs(double* rate, double* offset) {
    return capture_rate_.CalculateRateCoeffs(rate, offset);
}

bool DirectSoundDevice::DeviceOpenPlayout(const char* name) {
    return playout_->Open(name);
}

bool DirectSoundDevice::DeviceOpenCapture(const char* name) {
    return capture_->Open(name);
}

bool DirectSoundDevice::DeviceEnumeratePlayout(DeviceCallback callback, void* user) {
    return playout_->ListDevices(callback, user);
}

bool DirectSoundDevice::DeviceEnumerateCapture(DeviceCallback callback, void* user) {
    return capture_->ListDevices(callback, user);
}

void DirectSoundDevice::DeviceStartPlayout() {
    ConfigurePlayout(48000, 0, kDeviceInt16, 0);
    SetPlayoutHeadroom(40.0f);
    playout_->Start();
}

void DirectSoundDevice::DeviceStartCapture() {
    ConfigureCapture(48000, 0, kDeviceInt16, 0);
    SetCaptureHeadroom(30.0f);
    capture_->Start();
}

void DirectSoundDevice::DeviceStopPlayout() {
    playout_->Stop();
}

void DirectSoundDevice::DeviceStopCapture() {
    capture_->Stop();
}

bool DirectSoundDevice::DeviceGetDefaultCaptureName(char*, int) {
    return false;
}

bool DirectSoundDevice::DeviceGetDefaultPlayoutName(char*, int) {
    return false;
}

void DirectSoundDevice::Track(ClockrateManager& manager, uint64_t position) {
    if (clock() == nullptr)
        return; // no time to pair the position with
    const int samples = static_cast<int>(static_cast<uint32_t>(position) >> 1);
    manager.Update(samples, gst_clock_get_time(clock()));
}

bool DirectSoundDevice::WritePlayoutData(const void* data, int bytes) {
    Track(playout_rate_, playout_->GetPosition());
    return playout_->copyData2Playout(data, bytes) != 0;
}

bool DirectSoundDevice::ReadCaptureData(void* data, int bytes) {
    Track(capture_rate_, capture_->GetPosition());
    const int r = capture_->Read(data, bytes);
    if (r != bytes && bytes > 0)
        std::memset(data, 0, static_cast<size_t>(bytes));
    return true;
}

float DirectSoundDevice::DeviceCaptureBufferLevel() {
    return capture_->MeasureHeadroomMs();
}

float DirectSoundDevice::DevicePlayoutBufferLevel() {
    return playout_->MeasureHeadroomMs();
}

float DirectSoundDevice::DeviceCaptureDelay() {
    return capture_->MeasureDelayMs();
}

float DirectSoundDevice::DevicePlayoutDelay() {
    return playout_->MeasureDelayMs();
}

void DirectSoundDevice::DeviceSetCaptureHeadroom(float ms) {
    capture_->ResetHeadroom(ms);
}

void DirectSoundDevice::DeviceSetPlayoutHeadroom(float ms) {
    playout_->ResetHeadroom(ms);
}

bool DirectSoundDevice::DeviceGetVolume(float* volume) {
    return MixerGetMicrophoneVolume(volume);
}

bool DirectSoundDevice::DeviceSetVolume(float volume) {
    return MixerSetMicrophoneVolume(volume);
}
