// The WASAPI device: the base's operations served by two endpoint clients.
#include "wasapi_device.h"

#include <algorithm>

WasapiDevice::WasapiDevice(int rate, int step_ms, GstClock* clock, const GstStructure* test_params)
    : DeviceInterface(rate, step_ms, clock, test_params) {
    CoInitialize(nullptr);
    capture_ = new WASAPIhelpers(WASAPIhelpers::kCapture, capture_ring(), this);
    playout_ = new WASAPIhelpers(WASAPIhelpers::kPlayout, playout_ring(), this);
}

WasapiDevice::~WasapiDevice() {
    delete capture_;
    delete playout_;
}

float WasapiDevice::GetDefaultCaptureHeadroom() {
    return 10.0f;
}

void WasapiDevice::ClosePlayoutDevice() {
    playout_->Close();
}

void WasapiDevice::CloseCaptureDevice() {
    capture_->Close();
}

bool WasapiDevice::GetCaptureDeviceSampleRate(int* rate) {
    *rate = capture_->GetSampleRate();
    return true;
}

bool WasapiDevice::GetPlayoutDeviceSampleRate(int* rate) {
    *rate = playout_->GetSampleRate();
    return true;
}

bool WasapiDevice::DeviceOpenPlayout(const char* name) {
    return playout_->Open(name);
}

bool WasapiDevice::DeviceOpenCapture(const char* name) {
    return capture_->Open(name);
}

bool WasapiDevice::DeviceEnumeratePlayout(DeviceCallback callback, void* user) {
    return playout_->ListDevices(callback, user);
}

bool WasapiDevice::DeviceEnumerateCapture(DeviceCallback callback, void* user) {
    return capture_->ListDevices(callback, user);
}

void WasapiDevice::DeviceStartPlayout() {
    ConfigurePlayout(playout_->GetSampleRate(), 40, playout_->GetDataType(), 0);
    playout_->StartThread();
}

void WasapiDevice::DeviceStartCapture() {
    ConfigureCapture(capture_->GetSampleRate(), 10, capture_->GetDataType(), 1);
    capture_->StartThread();
}

void WasapiDevice::DeviceStopPlayout() {
    playout_->StopThread();
}

void WasapiDevice::DeviceStopCapture() {
    capture_->StopThread();
}

bool WasapiDevice::DeviceGetDefaultCaptureName(char* buf, int len) {
    return capture_->GetDefaultDeviceId(buf, len);
}

bool WasapiDevice::DeviceGetDefaultPlayoutName(char* buf, int len) {
    return playout_->GetDefaultDeviceId(buf, len);
}

float WasapiDevice::DeviceCaptureBufferLevel() {
    return capture_ring()->GetLevel();
}

float WasapiDevice::DevicePlayoutBufferLevel() {
    return playout_ring()->GetLevel();
}

float WasapiDevice::DeviceCaptureDelay() {
    return capture_ring()->GetLevel();
}

float WasapiDevice::DevicePlayoutDelay() {
    return playout_ring()->GetLevel();
}

void WasapiDevice::DeviceSetCaptureHeadroom(float ms) {
    capture_ring()->SetHeadroom(std::max(0.0f, ms));
}

void WasapiDevice::DeviceSetPlayoutHeadroom(float ms) {
    playout_ring()->SetHeadroom(std::max(0.0f, ms));
}

bool WasapiDevice::DeviceGetVolume(float* volume) {
    return capture_->GetDeviceVolume(volume);
}

bool WasapiDevice::DeviceSetVolume(float volume) {
    return capture_->SetDeviceVolume(volume);
}
