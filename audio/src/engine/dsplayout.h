// The loudspeaker side of the DirectSound back-end: the primary buffer set
// to the engine's format and one looping secondary buffer, written one
// block per step at a virtual write position ahead of the write cursor and
// silenced behind the play cursor, with headroom and delay measurement and
// a running play position. No thread: the engine thread makes every call.
#ifndef RUVO_DSPLAYOUT_H
#define RUVO_DSPLAYOUT_H

#include "device_interface.h"

#include <dsound.h>

#include <cstdint>

class dsplayout {
public:
    dsplayout(DeviceInterface* owner, int sample_rate, int bytes_per_sample, int channels,
              unsigned buffer_bytes);
    // Releases nothing: Close does.
    ~dsplayout() = default;
    dsplayout(const dsplayout&) = delete;
    dsplayout& operator=(const dsplayout&) = delete;

    // Every playback device twice, by description and by GUID text.
    bool ListDevices(DeviceInterface::DeviceCallback callback, void* user);
    // By description or GUID text; otherwise the default voice-playback
    // device.
    bool Open(const char* name);
    void Start();
    void Stop();
    void Close();
    // Rewinds and zeroes the secondary buffer and restarts the position
    // count.
    void Reset();
    // Queues `bytes` bytes (zeros for null data) at the virtual write
    // position; returns `bytes`, or 0 when the block was dropped or could
    // not be written.
    int copyData2Playout(const void* pData2Playout, int bytes);
    // Bytes played since the last reset.
    uint64_t GetPosition();
    // Queued audio ahead of the write cursor, in ms (negative when the
    // writer is late).
    float MeasureHeadroomMs();
    // Queued audio ahead of the play cursor, in ms (never negative).
    float MeasureDelayMs();
    // Places the virtual write position `ms` ahead of the write cursor.
    void ResetHeadroom(float ms);

    bool playing() const { return mPlaying; }
    unsigned virtual_write_pos() const { return virtualWritePos; }

private:
    void Report(int error, HRESULT result, const char* details, int severity);
    // Reports an open failure and logs it; runs the reset when asked.
    bool OpenFailed(HRESULT result, const char* details, const char* log_format, bool reset);
    // Writes `n` bytes of `data` (zeros for null) at `offset`; false when
    // the buffer could not be locked.
    bool WriteAt(unsigned offset, const void* data, unsigned n);

    IDirectSound8* mDirectSound = nullptr;
    HWND mWindow = nullptr;
    IDirectSoundBuffer* mPrimaryBuffer = nullptr;
    IDirectSoundBuffer8* mBuffer = nullptr;
    unsigned virtualWritePos = 0;
    unsigned mClearedUpTo = 0;
    unsigned mBufferBytes;
    int mSampleRate;
    int mBytesPerSample;
    int mChannels;
    bool mPlaying = false;
    uint64_t mWrapBytes = 0;
    unsigned mLastPlayPos = 0;
    DeviceInterface* mOwner;
};

#endif
