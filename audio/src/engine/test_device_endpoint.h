// A simulated sound device endpoint: a worker paced by the pipeline clock
// moves one 10 ms block of 48 kHz float samples per period, into the capture
// ring (a microphone playing a raw sample file or an 800 Hz tone) or out of
// the playout ring (a loudspeaker that discards what it reads).
#ifndef RUVO_TEST_DEVICE_ENDPOINT_H
#define RUVO_TEST_DEVICE_ENDPOINT_H

#include "audio_ringbuffer.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

class TestDeviceEndpoint {
public:
    enum Kind { kSource = 0, kSink = 1 };

    // The name that makes Open fail.
    static constexpr const char* kFailingName = "please_return_false";

    // Paces itself by the ring's clock, or by the system clock when the
    // ring has none.
    TestDeviceEndpoint(Kind kind, AudioRingbuffer* ring);
    ~TestDeviceEndpoint();
    TestDeviceEndpoint(const TestDeviceEndpoint&) = delete;
    TestDeviceEndpoint& operator=(const TestDeviceEndpoint&) = delete;

    // A microphone with a non-empty name plays the file of that name (raw
    // 32-bit little-endian floats, mono, 48 kHz), or the tone when it does
    // not open.
    bool Open(const char* name);
    // Starts the worker unless no_worker is set; its first block moves at
    // once.
    void Start(bool no_worker);
    // Cancels the worker's wait and joins it.
    void Stop();
    void Close();

private:
    void Run();
    void MoveBlock(float* block);

    int64_t mPeriod = 10000000;
    int mBlockSamples = 480;
    const int mKind;
    AudioRingbuffer* const mRing;
    int mTonePosition = 0;
    std::atomic<bool> mRunning{false};
    bool mNoWorker = false;
    std::thread mWorker;
    GstClock* mClock = nullptr;
    GstClockID mPendingWait = nullptr;
    std::mutex mLock;
    FILE* mSourceFile = nullptr;
    bool mPlayFile = false;
};

#endif
