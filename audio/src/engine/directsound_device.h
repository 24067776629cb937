// The audio device over DirectSound (Windows versions before Vista): a
// DirectSound capture and playout object, each with its own clock-rate
// estimator fed from the device's byte positions. Data bypasses the base's
// rings: blocks go straight to and from the DirectSound buffers.
#ifndef RUVO_DIRECTSOUND_DEVICE_H
#define RUVO_DIRECTSOUND_DEVICE_H

#include "clockrate_manager.h"
#include "device_interface.h"
#include "dscapture.h"
#include "dsplayout.h"

class DirectSoundDevice : public DeviceInterface {
public:
    static constexpr unsigned kBufferBytes = 262144;

    DirectSoundDevice(int rate, int step_ms, GstClock* clock);
    // The engine closes both directions first; nothing is released here.
    ~DirectSoundDevice() override;

    void ClosePlayoutDevice() override;
    void CloseCaptureDevice() override;
    void ResetPlayout() override;
    void ResetCapture() override;
    bool GetPlayoutRateCoeffs(double* rate, double* offset) override;
    bool GetCaptureRateCoeffs(double* rate, double* offset) override;

    dscapture* capture() { return capture_; }
    dsplayout* playout() { return playout_; }
    ClockrateManager& capture_rate() { return capture_rate_; }
    ClockrateManager& playout_rate() { return playout_rate_; }

protected:
    bool DeviceOpenPlayout(const char* name) override;
    bool DeviceOpenCapture(const char* name) override;
    bool DeviceEnumeratePlayout(DeviceCallback callback, void* user) override;
    bool DeviceEnumerateCapture(DeviceCallback callback, void* user) override;
    void DeviceStartPlayout() override;
    void DeviceStartCapture() override;
    void DeviceStopPlayout() override;
    void DeviceStopCapture() override;
    // DirectSound has no default device name to give.
    bool DeviceGetDefaultCaptureName(char* buf, int len) override;
    bool DeviceGetDefaultPlayoutName(char* buf, int len) override;
    bool WritePlayoutData(const void* data, int bytes) override;
    bool ReadCaptureData(void* data, int bytes) override;
    float DeviceCaptureBufferLevel() override;
    float DevicePlayoutBufferLevel() override;
    float DeviceCaptureDelay() override;
    float DevicePlayoutDelay() override;
    void DeviceSetCaptureHeadroom(float ms) override;
    void DeviceSetPlayoutHeadroom(float ms) override;
    // The microphone volume of the multimedia mixer.
    bool DeviceGetVolume(float* volume) override;
    bool DeviceSetVolume(float volume) override;

private:
    // Feeds a byte position (16-bit mono: samples = bytes / 2) and the
    // pipeline clock's time to `manager`.
    void Track(ClockrateManager& manager, uint64_t position);

    dsplayout* playout_;
    dscapture* capture_;
    ClockrateManager playout_rate_;
    ClockrateManager capture_rate_;
};

#endif
