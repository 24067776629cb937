// Simulated microphone and loudspeaker endpoints of the test device.
#include "test_device_endpoint.h"

#include <cmath>
#include <cstring>
#include <vector>

TestDeviceEndpoint::TestDeviceEndpoint(Kind kind, AudioRingbuffer* ring)
    : mKind(kind), mRing(ring) {
    mClock = mRing->GetClock();
    if (mClock == nullptr)
        mClock = gst_system_clock_obtain();
}

TestDeviceEndpoint::~TestDeviceEndpoint() {
    Stop();
    Close();
    gst_object_unref(mClock);
}

bool TestDeviceEndpoint::Open(const char* name) {
    if (name == nullptr)
        name = "";
    if (std::strcmp(name, kFailingName) == 0)
        return false;
    mTonePosition = 0;
    if (mKind == kSource && name[0] != '\0') {
        if (mSourceFile != nullptr)
            std::fclose(mSourceFile);
        mSourceFile = std::fopen(name, "rb");
        mPlayFile = mSourceFile != nullptr;
    }
    return true;
}

void TestDeviceEndpoint::Start(bool no_worker) {
    if (mWorker.joinable())
        return;
    mRunning = true;
    mNoWorker = no_worker;
    mPeriod = 10000000;
    mBlockSamples = 480;
    if (!mNoWorker)
        mWorker = std::thread(&TestDeviceEndpoint::Run, this);
}

void TestDeviceEndpoint::Stop() {
    mRunning = false;
    if (mWorker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mPendingWait != nullptr)
                gst_clock_id_unschedule(mPendingWait);
        }
        mWorker.join();
    }
}

void TestDeviceEndpoint::Close() {
    if (mSourceFile != nullptr)
        std::fclose(mSourceFile);
    mSourceFile = nullptr;
    mPlayFile = false;
}

void TestDeviceEndpoint::Run() {
    // The two workers of a device never wake at the same instant.
    GstClockTime t = gst_clock_get_time(mClock) + (mKind == kSink ? 1 : 2);
    std::vector<float> block(static_cast<size_t>(mBlockSamples));
    for (;;) {
        GstClockID id;
        {
            // Checked under the lock: a Stop that comes before this finds no
            // wait to cancel, and this then sees it.
            std::lock_guard<std::mutex> lock(mLock);
            if (!mRunning)
                return;
            id = gst_clock_new_single_shot_id(mClock, t);
            mPendingWait = id;
        }
        gst_clock_id_wait(id, nullptr);
        {
            std::lock_guard<std::mutex> lock(mLock);
            gst_clock_id_unref(id);
            mPendingWait = nullptr;
        }
        if (!mRunning)
            return;
        MoveBlock(block.data());
        t += mPeriod;
    }
}

void TestDeviceEndpoint::MoveBlock(float* block) {
    const int bytes = mBlockSamples * static_cast<int>(sizeof(float));
    if (mKind == kSink) {
        mRing->Read(block, bytes, sizeof(float));
        return;
    }
    if (mPlayFile) {
        const size_t got =
            std::fread(block, sizeof(float), static_cast<size_t>(mBlockSamples), mSourceFile);
        for (int i = static_cast<int>(got); i < mBlockSamples; i++)
            block[i] = 0.0f;
    } else {
        for (int i = 0; i < mBlockSamples; i++) {
            block[i] = static_cast<float>(std::sin((mTonePosition + i) * 0.10471975511965977) *
                                          0.699999988079071);
        }
        mTonePosition += mBlockSamples;
    }
    mRing->Write(block, bytes, sizeof(float));
}
