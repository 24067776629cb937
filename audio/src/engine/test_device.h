// The audio device without hardware: a simulated microphone on the capture
// ring and a simulated loudspeaker on the playout ring, both 48 kHz float.
#ifndef RUVO_TEST_DEVICE_H
#define RUVO_TEST_DEVICE_H

#include "device_interface.h"
#include "test_device_endpoint.h"

class TestDevice : public DeviceInterface {
public:
    TestDevice(int rate, int step_ms, GstClock* clock);
    ~TestDevice() override;

    float GetDefaultCaptureHeadroom() override;
    // Every rate is accepted.
    bool ValidateCaptureDeviceSampleRate() override;
    bool ValidatePlayoutDeviceSampleRate() override;
    void ClosePlayoutDevice() override;
    void CloseCaptureDevice() override;

protected:
    bool DeviceOpenPlayout(const char* name) override;
    bool DeviceOpenCapture(const char* name) override;
    bool DeviceEnumeratePlayout(DeviceCallback callback, void* user) override;
    bool DeviceEnumerateCapture(DeviceCallback callback, void* user) override;
    void DeviceStartPlayout() override;
    void DeviceStartCapture() override;
    void DeviceStopPlayout() override;
    void DeviceStopCapture() override;
    bool DeviceGetDefaultCaptureName(char* buf, int len) override;
    bool DeviceGetDefaultPlayoutName(char* buf, int len) override;
    float DeviceCaptureBufferLevel() override;
    float DevicePlayoutBufferLevel() override;
    float DeviceCaptureDelay() override;
    float DevicePlayoutDelay() override;
    void DeviceSetCaptureHeadroom(float ms) override;
    void DeviceSetPlayoutHeadroom(float ms) override;

private:
    TestDeviceEndpoint* microphone_;
    TestDeviceEndpoint* loudspeaker_;
    float initial_capture_headroom_ = 10.0f;
    bool microphone_no_worker_ = false;
    bool loudspeaker_no_worker_ = false;
};

#endif
