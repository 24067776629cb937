// One direction of the WASAPI back-end: finds and opens an audio endpoint
// by friendly name or id (else the default communications endpoint),
// initialises a shared-mode, event-driven client on its mix format, and runs
// the event thread that moves each period's data between the endpoint
// buffer and the direction's ring. Also lists the endpoints, answers the
// default endpoint's id, reads and sets the endpoint volume, reports
// failures to the owning device and can dump the raw capture to a file.
#ifndef RUVO_WASAPI_HELPERS_H
#define RUVO_WASAPI_HELPERS_H

// The Windows headers before GLib's, which defines TRUE and FALSE only when
// they are not yet defined.
#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include "audio_ringbuffer.h"
#include "device_interface.h"

#include <glib.h>

#include <atomic>
#include <fstream>
#include <vector>

class WASAPIhelpers {
public:
    enum Direction { kPlayout = 0, kCapture = 1 };

    // ProcessBuffer results.
    static constexpr int kDone = 0;
    static constexpr int kNoData = 0xF000F;
    static constexpr int kFailed = 2;

    // The event wait and the no-data span after which the thread gives up.
    static constexpr DWORD kTimeoutMs = 2000;

    WASAPIhelpers(int direction, AudioRingbuffer* ring, DeviceInterface* owner);
    ~WASAPIhelpers();
    WASAPIhelpers(const WASAPIhelpers&) = delete;
    WASAPIhelpers& operator=(const WASAPIhelpers&) = delete;

    // Opens the endpoint named (friendly name or id in UTF-8), or the
    // default communications endpoint when the name is null or unknown.
    // Whatever an earlier open left behind is released first.
    bool Open(const char* name);
    void Close();
    void StartThread();
    void StopThread();

    bool ListDevices(DeviceInterface::DeviceCallback callback, void* user);
    bool GetDefaultDeviceId(char* buffer, int length);
    int GetSampleRate() const { return mSamplerate; }
    int GetDataType() const { return mDeviceDataType; }
    bool GetDeviceVolume(float* volume);
    bool SetDeviceVolume(float level);

    // Internal steps, public for the event thread and for tests.
    bool FillDeviceTable(char** default_name);
    HRESULT TryInitialize(const WAVEFORMATEX* format);
    int ProcessBuffer();

private:
    static gpointer RenderThreadProc(gpointer self);
    void RunEventLoop();
    bool GetDevice(const char* name);
    bool InitializeSharedMode();
    bool ClassifyFormat();
    int ProcessCapture();
    int ProcessPlayout();
    UINT32 GetAvailableFrames();
    // Keeps what failed for the thread's report; returns kFailed.
    int Failed(HRESULT hr, const char* details);
    // The endpoint's volume interface, or null (logged for `operation`).
    IAudioEndpointVolume* ActivateVolume(const char* operation);
    void Report(int kind, HRESULT platform_error, const char* details);
    const char* Tag() const { return mDirection == kCapture ? "CAPTURE" : "PLAYOUT"; }

    AudioRingbuffer* mRingBuffer;
    IAudioClient* mAudioClient = nullptr;
    WAVEFORMATEXTENSIBLE mFormat = {};
    GThread* mThread = nullptr;
    IUnknown* mServiceClient = nullptr;
    HANDLE mEventHandle = nullptr;
    IID mServiceIid;
    int mDirection;
    std::atomic<bool> mRunning{false};
    std::ofstream mCaptureDump;
    DeviceInterface* mOwner;
    DeviceInterface::Faults* mFaultCounters;
    int mSamplerate = 0;
    int mDeviceDataType = kDeviceFloat32;
    IMMDevice* mDevice = nullptr;
    EDataFlow mDataFlow;
    GHashTable* mDeviceTable;

    // Zeros that stand in for a capture packet flagged silent.
    std::vector<BYTE> mSilence;
    // What made ProcessBuffer fail, for the report of the thread's end.
    HRESULT mFailure = S_OK;
    const char* mFailureDetails = "";
};

#endif
