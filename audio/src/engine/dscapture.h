// The microphone side of the DirectSound back-end: one looping capture
// buffer, read behind the read cursor in blocks of the engine's step, with
// headroom and delay measurement and a running capture position. No thread:
// the engine thread makes every call.
#ifndef RUVO_DSCAPTURE_H
#define RUVO_DSCAPTURE_H

#include "device_interface.h"

#include <dsound.h>

#include <cstdint>

class dscapture {
public:
    dscapture(DeviceInterface* owner, int sample_rate, int bytes_per_sample, int channels,
              unsigned buffer_bytes);
    // Releases nothing: Close does.
    ~dscapture() = default;
    dscapture(const dscapture&) = delete;
    dscapture& operator=(const dscapture&) = delete;

    // Every capture device twice, by description and by GUID text.
    bool ListDevices(DeviceInterface::DeviceCallback callback, void* user);
    // By description or GUID text; otherwise the default voice-capture
    // device.
    bool Open(const char* name);
    void Start();
    void Stop();
    void Close();
    // Exactly `bytes` bytes (returned), silence when the read cursor has not
    // passed them yet, or 0 when nothing can be read.
    int Read(void* buffer, int bytes);
    // Zeroes the buffer and restarts the position count.
    void Reset();
    // Bytes captured since the last reset.
    uint64_t GetPosition();
    // Captured audio not yet read, in ms (negative when the reader is
    // ahead of the read cursor).
    float MeasureHeadroomMs();
    // How far the reader trails the capture cursor, in ms (never negative).
    float MeasureDelayMs();
    // Places the read offset `ms` behind the read cursor.
    void ResetHeadroom(float ms);

    bool capturing() const { return mCapturing; }
    unsigned read_offset() const { return mReadOffset; }

private:
    void Report(int error, HRESULT result, const char* details, int severity);

    IDirectSoundCapture8* mCapture = nullptr;
    IDirectSoundCaptureBuffer8* mBuffer = nullptr;
    unsigned mBufferBytes;
    unsigned mReadOffset = 0;
    int mSampleRate;
    int mBytesPerSample;
    int mChannels;
    bool mCapturing = false;
    uint64_t mWrapBytes = 0;
    unsigned mLastCapturePos = 0;
    unsigned mStartCapturePos = 0;
    DeviceInterface* mOwner;
};

#endif
