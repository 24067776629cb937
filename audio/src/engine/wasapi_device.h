// The audio device over WASAPI (Windows Vista and later): one endpoint
// client per direction on the base's rings, at the endpoint's own rate and
// sample type.
#ifndef RUVO_WASAPI_DEVICE_H
#define RUVO_WASAPI_DEVICE_H

#include "device_interface.h"
#include "wasapi_helpers.h"

class WasapiDevice : public DeviceInterface {
public:
    // Initialises COM on the constructing thread.
    WasapiDevice(int rate, int step_ms, GstClock* clock, const GstStructure* test_params);
    ~WasapiDevice() override;

    float GetDefaultCaptureHeadroom() override;
    void ClosePlayoutDevice() override;
    void CloseCaptureDevice() override;
    bool GetCaptureDeviceSampleRate(int* rate) override;
    bool GetPlayoutDeviceSampleRate(int* rate) override;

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
    bool DeviceGetVolume(float* volume) override;
    bool DeviceSetVolume(float volume) override;

private:
    WASAPIhelpers* capture_;
    WASAPIhelpers* playout_;
};

#endif
