// The test device: the base's rings served by two simulated endpoints.
#include "test_device.h"

#include <algorithm>
#include <cstring>

namespace {

bool CopyName(const char* name, char* buf, int len) {
    if (buf == nullptr || len <= 0)
        return false;
    const size_t n = std::min(std::strlen(name), static_cast<size_t>(len - 1));
    std::memcpy(buf, name, n);
    buf[n] = '\0';
    return true;
}

} // namespace

TestDevice::TestDevice(int rate, int step_ms, GstClock* clock)
    : DeviceInterface(rate, step_ms, clock, nullptr) {
    microphone_ = new TestDeviceEndpoint(TestDeviceEndpoint::kSource, capture_ring());
    loudspeaker_ = new TestDeviceEndpoint(TestDeviceEndpoint::kSink, playout_ring());
    ConfigureCapture(rate, step_ms, kDeviceFloat32, 1);
    ConfigurePlayout(rate, step_ms, kDeviceFloat32, 0);
    initial_capture_headroom_ = 10.0f;
    microphone_no_worker_ = false;
    loudspeaker_no_worker_ = false;
}

TestDevice::~TestDevice() {
    delete microphone_;
    delete loudspeaker_;
}

float TestDevice::GetDefaultCaptureHeadroom() {
    return initial_capture_headroom_;
}

bool TestDevice::ValidateCaptureDeviceSampleRate() {
    return true;
}

bool TestDevice::ValidatePlayoutDeviceSampleRate() {
    return true;
}

void TestDevice::ClosePlayoutDevice() {
    loudspeaker_->Close();
}

void TestDevice::CloseCaptureDevice() {
    microphone_->Close();
}

bool TestDevice::DeviceOpenPlayout(const char* name) {
    return loudspeaker_->Open(name);
}

bool TestDevice::DeviceOpenCapture(const char* name) {
    return microphone_->Open(name);
}

bool TestDevice::DeviceEnumeratePlayout(DeviceCallback, void*) {
    return true;
}

bool TestDevice::DeviceEnumerateCapture(DeviceCallback, void*) {
    return true;
}

void TestDevice::DeviceStartPlayout() {
    loudspeaker_->Start(loudspeaker_no_worker_);
}

void TestDevice::DeviceStartCapture() {
    microphone_->Start(microphone_no_worker_);
}

void TestDevice::DeviceStopPlayout() {
    loudspeaker_->Stop();
}

void TestDevice::DeviceStopCapture() {
    microphone_->Stop();
}

bool TestDevice::DeviceGetDefaultCaptureName(char* buf, int len) {
    return CopyName("cool_mic", buf, len);
}

bool TestDevice::DeviceGetDefaultPlayoutName(char* buf, int len) {
    return CopyName("groovy_speakers", buf, len);
}

float TestDevice::DeviceCaptureBufferLevel() {
    return capture_ring()->GetLevel();
}

float TestDevice::DevicePlayoutBufferLevel() {
    return playout_ring()->GetLevel();
}

float TestDevice::DeviceCaptureDelay() {
    return capture_ring()->GetLevel();
}

float TestDevice::DevicePlayoutDelay() {
    return playout_ring()->GetLevel();
}

void TestDevice::DeviceSetCaptureHeadroom(float ms) {
    capture_ring()->SetHeadroom(ms);
}

void TestDevice::DeviceSetPlayoutHeadroom(float ms) {
    playout_ring()->SetHeadroom(ms);
}
