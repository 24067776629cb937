// DirectSound capture: the looping capture buffer and its reader.
#include "dscapture.h"

#include "audio_settings.h"
#include "ds_common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

dscapture::dscapture(DeviceInterface* owner, int sample_rate, int bytes_per_sample, int channels,
                     unsigned buffer_bytes)
    : mBufferBytes(buffer_bytes), mSampleRate(sample_rate), mBytesPerSample(bytes_per_sample),
      mChannels(channels), mOwner(owner) {}

void dscapture::Report(int error, HRESULT result, const char* details, int severity) {
    if (mOwner != nullptr)
        mOwner->SetError(error, static_cast<int>(result), details, severity, 1, true);
}

bool dscapture::ListDevices(DeviceInterface::DeviceCallback callback, void* user) {
    return DsListDevices(true, DSDEVID_DefaultVoiceCapture, callback, user);
}

bool dscapture::Open(const char* name) {
    audio_log(AUDIO_LOG_FAILURE, "dscapture::Open device=%s", name != nullptr ? name : "(null)");
    GUID guid = DSDEVID_DefaultVoiceCapture;
    if (DsFindGuidForDevice(true, name, "dscapture", &guid)) {
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: FindGuidForDevice succeeded");
    } else {
        guid = DSDEVID_DefaultVoiceCapture;
        audio_log(AUDIO_LOG_FAILURE,
                  "dscapture:: FindGuidForDevice failed, using DSDEVID_DefaultVoiceCapture");
    }
    audio_log(AUDIO_LOG_FAILURE, "dscapture: Opening the GUID: %s", DsGuidText(guid).c_str());

    // An open retried without a close first lets go of what the last
    // attempt created.
    if (mCapture != nullptr) {
        mCapture->Release();
        mCapture = nullptr;
    }
    HRESULT hr = DirectSoundCaptureCreate8(&guid, &mCapture, nullptr);
    if (FAILED(hr)) {
        Report(AUDIO_ERROR_OPEN_FAILED, hr, "dscapture::Open() DirectSoundCaptureCreate failed.",
               0);
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: DirectSoundCaptureCreate failed. result was 0x%X",
                  static_cast<unsigned>(hr));
        mCapture = nullptr;
        Reset();
        return false;
    }
    audio_log(AUDIO_LOG_INFO, "dscapture:: Successfully created dscapture.");

    WAVEFORMATEX format = DsPcmFormat(mChannels, mSampleRate, mBytesPerSample);
    DSCBUFFERDESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = 0;
    desc.dwBufferBytes = mBufferBytes;
    desc.dwReserved = 0;
    desc.lpwfxFormat = &format;
    desc.dwFXCount = 0;
    desc.lpDSCFXDesc = nullptr;
    IDirectSoundCaptureBuffer* first = nullptr;
    hr = mCapture->CreateCaptureBuffer(&desc, &first, nullptr);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: CreateCaptureBuffer failed.. result was 0x%X",
                  static_cast<unsigned>(hr));
        Reset();
        return false;
    }
    if (mBuffer != nullptr) {
        mBuffer->Release();
        mBuffer = nullptr;
    }
    hr = first->QueryInterface(IID_IDirectSoundCaptureBuffer8, reinterpret_cast<void**>(&mBuffer));
    if (FAILED(hr)) {
        audio_log(
            AUDIO_LOG_FAILURE,
            "dscapture:: QueryInterface - IID_IDirectSoundCaptureBuffer8 failed... result was "
            "0x%X",
            static_cast<unsigned>(hr));
        first->Release();
        mBuffer = nullptr;
        audio_log(AUDIO_LOG_INFO, "capPos=%d, readPos=%d", 0, 0);
        mWrapBytes = 0;
        mLastCapturePos = mStartCapturePos = 0;
        return false;
    }
    audio_log(AUDIO_LOG_INFO, "dscapture:: Successfully created capture buffer.");
    first->Release();
    Reset();
    return true;
}

void dscapture::Reset() {
    DWORD capPos = 0, readPos = 0;
    if (mBuffer != nullptr) {
        void* p1 = nullptr;
        void* p2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        HRESULT hr = mBuffer->Lock(0, mBufferBytes, &p1, &n1, &p2, &n2, 0);
        if (FAILED(hr)) {
            Report(3, hr, "dscapture::Reset() Lock buffer failed.", 1);
            audio_log(AUDIO_LOG_FAILURE, "dscapture:: Lock buffer failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
        if (p1 != nullptr)
            std::memset(p1, 0, n1);
        if (p2 != nullptr)
            std::memset(p2, 0, n2);
        hr = mBuffer->Unlock(p1, n1, p2, n2);
        if (FAILED(hr)) {
            Report(3, hr, "dscapture::Reset() Unlock buffer failed.", 1);
            audio_log(AUDIO_LOG_FAILURE, "dscapture:: UnLock buffer failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
        hr = mBuffer->GetCurrentPosition(&capPos, &readPos);
        if (FAILED(hr)) {
            Report(3, hr, "dscapture::Reset() GetCurrentPosition failed.", 1);
            audio_log(AUDIO_LOG_FAILURE, "dscapture:: GetCurrentPosition failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
    }
    audio_log(AUDIO_LOG_INFO, "capPos=%d, readPos=%d", static_cast<int>(capPos),
              static_cast<int>(readPos));
    mWrapBytes = 0;
    mLastCapturePos = mStartCapturePos = capPos;
}

void dscapture::Start() {
    if (mCapturing)
        return;
    if (mBuffer != nullptr) {
        const HRESULT hr = mBuffer->Start(DSCBSTART_LOOPING);
        if (FAILED(hr)) {
            Report(AUDIO_ERROR_OPEN_FAILED, hr, "dscapture::Start() Cant start capture!", 0);
            audio_log(AUDIO_LOG_FAILURE, "dscapture:: Cant start capture! result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
    }
    mCapturing = true;
}

void dscapture::Stop() {
    if (!mCapturing)
        return;
    if (mBuffer != nullptr)
        mBuffer->Stop();
    mCapturing = false;
}

void dscapture::Close() {
    if (mCapturing && mBuffer != nullptr)
        mBuffer->Stop();
    if (mBuffer != nullptr)
        mBuffer->Release();
    if (mCapture != nullptr)
        mCapture->Release();
    mBuffer = nullptr;
    mCapture = nullptr;
    mCapturing = false;
}

int dscapture::Read(void* buffer, int bytes) {
    if (!mCapturing || bytes <= 0 || mBuffer == nullptr)
        return 0;
    const unsigned n = static_cast<unsigned>(bytes);
    DWORD capPos = 0, readPos = 0;
    HRESULT hr = mBuffer->GetCurrentPosition(&capPos, &readPos);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: GetCurrentPosition failed. Result was 0x%X",
                  static_cast<unsigned>(hr));
        return 0;
    }
    unsigned end = mReadOffset + n;
    if (end >= mBufferBytes)
        end -= mBufferBytes;
    if (!DsAhead(readPos, end, mBufferBytes)) {
        // Not captured yet: the engine gets silence and the stream keeps
        // its timing.
        std::memset(buffer, 0, n);
        mReadOffset = (mReadOffset + n) % mBufferBytes;
        return bytes;
    }
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    hr = mBuffer->Lock(mReadOffset, n, &p1, &n1, &p2, &n2, 0);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: Lock capture buffer failed. Result was 0x%X",
                  static_cast<unsigned>(hr));
        return 0;
    }
    BYTE* out = static_cast<BYTE*>(buffer);
    const unsigned first = std::min<unsigned>(n1, n);
    if (p1 != nullptr)
        std::memcpy(out, p1, first);
    const unsigned second = p2 != nullptr ? std::min<unsigned>(n2, n - first) : 0;
    if (second > 0)
        std::memcpy(out + first, p2, second);
    if (n1 + n2 != n) {
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: Sanity check for buffer wrap failed.");
        std::memset(out + first + second, 0, n - first - second);
    }
    mReadOffset = (mReadOffset + n) % mBufferBytes;
    hr = mBuffer->Unlock(p1, n1, p2, n2);
    if (hr != DS_OK) {
        audio_log(AUDIO_LOG_FAILURE, "dscapture:: Unlock capture buffer failed. Result was 0x%X",
                  static_cast<unsigned>(hr));
    }
    return bytes;
}

uint64_t dscapture::GetPosition() {
    DWORD capPos = 0;
    if (!DsReadCursor(mBuffer, false, &capPos, "dscapture:: GetCurrentPosition failed. Result was"))
        capPos = mLastCapturePos; // the position stays where it was last seen
    if (mLastCapturePos > capPos && DsFarApart(mLastCapturePos, capPos, mBufferBytes))
        mWrapBytes += mBufferBytes;
    mLastCapturePos = capPos;
    return mWrapBytes + capPos - mStartCapturePos;
}

float dscapture::MeasureHeadroomMs() {
    DWORD readPos = 0;
    if (!DsReadCursor(mBuffer, true, &readPos, "dscapture::MeasureHeadroomMs failed. Result was"))
        return 0.0f;
    int d = static_cast<int>(readPos) - static_cast<int>(mReadOffset);
    if (DsFarApart(readPos, mReadOffset, mBufferBytes)) {
        if (readPos <= mReadOffset)
            d += static_cast<int>(mBufferBytes);
        else
            d -= static_cast<int>(mBufferBytes);
    }
    return static_cast<float>(d) * 1000.0f / static_cast<float>(mBytesPerSample * mSampleRate);
}

float dscapture::MeasureDelayMs() {
    DWORD capPos = 0;
    if (!DsReadCursor(mBuffer, false, &capPos, "dscapture::MeasureDelayMs failed. Result was"))
        return 0.0f;
    int d = static_cast<int>(capPos) - static_cast<int>(mReadOffset);
    if (DsFarApart(capPos, mReadOffset, mBufferBytes))
        d = capPos <= mReadOffset ? d + static_cast<int>(mBufferBytes) : 0;
    const float ms =
        static_cast<float>(d) * 1000.0f / static_cast<float>(mBytesPerSample * mSampleRate);
    return std::max(0.0f, ms);
}

void dscapture::ResetHeadroom(float ms) {
    DWORD readPos = 0;
    if (!DsReadCursor(mBuffer, true, &readPos, "dscapture::ResetHeadroom failed. Result was"))
        return;
    int offset =
        static_cast<int>(readPos) - DsHeadroomBytes(mChannels, ms, mSampleRate, mBytesPerSample);
    if (offset < 0)
        offset += static_cast<int>(mBufferBytes);
    else if (offset >= static_cast<int>(mBufferBytes)) // a negative headroom
        offset -= static_cast<int>(mBufferBytes);
    mReadOffset = static_cast<unsigned>(offset);
}
