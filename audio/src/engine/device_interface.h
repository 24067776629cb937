// The abstract audio device the engine talks to. The base owns what lies
// between the engine's 48 kHz float blocks and a device's own stream: a ring
// buffer per direction that the device's threads fill or drain, clock-drift
// resampling fed by the rings' rate estimates, sample-rate conversion,
// 16-bit samples, an error record per direction and fault injection for
// tests. Subclasses supply the device itself.
//
// The engine calls the public non-virtual operations; where one of them adds
// the base's work around a device operation of the same name, the device
// operation is the protected virtual with the "Device" prefix.
#ifndef RUVO_DEVICE_INTERFACE_H
#define RUVO_DEVICE_INTERFACE_H

#include "audio_settings.h"

#include "audio_ringbuffer.h"
#include "device_rate_converter.h"
#include "drift_resampler.h"

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <vector>

// Sample formats of a device stream.
enum { kDeviceFloat32 = 0, kDeviceInt16 = 1 };

// 16-bit samples: int16 to float by 1/32767; float to int16 by 32767,
// truncated towards zero and saturated.
void DeviceInt16ToFloat(const int16_t* in, float* out, int n);
void DeviceFloatToInt16(const float* in, int16_t* out, int n);

class DeviceInterface {
public:
    typedef void (*DeviceCallback)(const char* name, bool is_default, void* user);

    // Fault-injection counters of one direction, from the test parameters.
    struct Faults {
        int event_wait_count = 0;
        int with_no_data_count = 0;
        int device_open = 0;
    };

    // Rates a device may run at, in the order they are searched.
    static const int kSupportedRates[11];

    DeviceInterface(int engine_rate, int step_ms, GstClock* clock, const GstStructure* test_params);
    virtual ~DeviceInterface();
    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

    virtual float GetDefaultCaptureHeadroom();
    virtual bool ValidateCaptureDeviceSampleRate();
    virtual bool ValidatePlayoutDeviceSampleRate();
    // Sets *close when the record asks for the device to be closed.
    virtual void HandleError(const audio_error_record* record, bool is_capture, bool* close);

    // Records the name (or the default device's), applies fault injection,
    // opens the device and validates its rate; a device at an unsupported
    // rate is closed again with an error recorded.
    bool OpenPlayoutDevice(const char* name);
    bool OpenCaptureDevice(const char* name);
    virtual void ClosePlayoutDevice() = 0;
    virtual void CloseCaptureDevice() = 0;

    bool EnumeratePlayoutDevices(DeviceCallback callback, void* user);
    bool EnumerateCaptureDevices(DeviceCallback callback, void* user);
    // Start: the ring is enabled for reading and writing, then the device
    // starts. Stop: the ring is disabled (a waiting reader wakes), then the
    // device stops.
    void StartPlayout();
    void StartCapture();
    void StopPlayout();
    void StopCapture();
    bool GetDefaultCaptureDeviceName(char* buf, int len);
    bool GetDefaultPlayoutDeviceName(char* buf, int len);

    virtual void ResetPlayout();
    virtual void ResetCapture();
    virtual bool GetPlayoutRateCoeffs(double* rate, double* offset);
    virtual bool GetCaptureRateCoeffs(double* rate, double* offset);

    float GetCaptureBufferLevel();
    float GetPlayoutBufferLevel();
    // Never negative.
    float GetCaptureDelay();
    float GetPlayoutDelay();
    void SetCaptureHeadroom(float ms);
    void SetPlayoutHeadroom(float ms);
    bool GetDeviceVolume(float* volume);
    bool SetDeviceVolume(float volume);
    virtual bool GetCaptureDeviceSampleRate(int* rate);
    virtual bool GetPlayoutDeviceSampleRate(int* rate);

    // `count` samples at the engine rate from the capture device (silence
    // when the device delivers nothing).
    void ReadCapture(float* out, int count);
    // `count` samples at the engine rate to the playout device.
    void WritePlayout(const float* in, int count);

    // Error records: device threads set them, the engine takes each
    // recorded error over once.
    void SetError(int error, int platform_error, const char* details, int severity,
                  int close_device, bool is_capture);
    bool HasError(bool is_capture);
    bool TakeError(audio_error_record* out, bool is_capture);

    // Clock-rate estimation in both rings.
    void SetRateEstimation(bool on);

    // Called by a subclass once the device's stream format is known.
    void ConfigureCapture(int samplerate, int headroom_ms, int data_type, int priority);
    void ConfigurePlayout(int samplerate, int headroom_ms, int data_type, int priority);

    AudioRingbuffer* capture_ring() { return capture_ring_; }
    AudioRingbuffer* playout_ring() { return playout_ring_; }
    // Null without test parameters.
    Faults* capture_faults() { return capture_faults_; }
    Faults* playout_faults() { return playout_faults_; }

protected:
    virtual bool DeviceOpenPlayout(const char* name) = 0;
    virtual bool DeviceOpenCapture(const char* name) = 0;
    virtual bool DeviceEnumeratePlayout(DeviceCallback callback, void* user) = 0;
    virtual bool DeviceEnumerateCapture(DeviceCallback callback, void* user) = 0;
    virtual void DeviceStartPlayout() = 0;
    virtual void DeviceStartCapture() = 0;
    virtual void DeviceStopPlayout() = 0;
    virtual void DeviceStopCapture() = 0;
    virtual bool DeviceGetDefaultCaptureName(char* buf, int len) = 0;
    virtual bool DeviceGetDefaultPlayoutName(char* buf, int len) = 0;

    virtual bool WritePlayoutData(const void* data, int bytes);
    // False when the device delivered nothing (the caller uses silence).
    virtual bool ReadCaptureData(void* data, int bytes);

    virtual float DeviceCaptureBufferLevel();
    virtual float DevicePlayoutBufferLevel();
    virtual float DeviceCaptureDelay();
    virtual float DevicePlayoutDelay();
    virtual void DeviceSetCaptureHeadroom(float ms);
    virtual void DeviceSetPlayoutHeadroom(float ms);
    virtual bool DeviceGetVolume(float* volume);
    virtual bool DeviceSetVolume(float volume);

    GstClock* clock() const { return clock_; }
    int step_ms() const { return step_ms_; }

private:
    bool OpenDirection(const char* name, bool is_capture);
    bool ValidateRate(bool is_capture);

    Faults* capture_faults_ = nullptr;
    Faults* playout_faults_ = nullptr;
    AudioRingbuffer* capture_ring_ = nullptr;
    AudioRingbuffer* playout_ring_ = nullptr;
    DriftResampler* capture_drift_ = nullptr;
    DriftResampler* playout_drift_ = nullptr;
    DeviceRateConverter* capture_converter_ = nullptr;
    DeviceRateConverter* playout_converter_ = nullptr;
    int engine_rate_;
    int step_ms_;
    GstClock* clock_ = nullptr;
    int playout_data_type_ = kDeviceFloat32;
    int capture_data_type_ = kDeviceFloat32;
    std::mutex mutex_;
    audio_error_record capture_record_;
    audio_error_record playout_record_;
    float volume_ = 1.0f;
    // Scratch blocks of the capture read and the playout write.
    std::vector<float> device_block_;
    std::vector<float> drift_block_;
    std::vector<int16_t> int16_block_;
};

#endif
