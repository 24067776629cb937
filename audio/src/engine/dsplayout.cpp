// DirectSound playout: the primary and the looping secondary buffer and
// the block writer.
#include "dsplayout.h"

#include "audio_settings.h"
#include "ds_common.h"

#include <algorithm>
#include <cstring>

dsplayout::dsplayout(DeviceInterface* owner, int sample_rate, int bytes_per_sample, int channels,
                     unsigned buffer_bytes)
    : mBufferBytes(buffer_bytes), mSampleRate(sample_rate), mBytesPerSample(bytes_per_sample),
      mChannels(channels), mOwner(owner) {}

void dsplayout::Report(int error, HRESULT result, const char* details, int severity) {
    if (mOwner != nullptr)
        mOwner->SetError(error, static_cast<int>(result), details, severity, 1, false);
}

bool dsplayout::ListDevices(DeviceInterface::DeviceCallback callback, void* user) {
    return DsListDevices(false, DSDEVID_DefaultVoicePlayback, callback, user);
}

bool dsplayout::OpenFailed(HRESULT result, const char* details, const char* log_format,
                           bool reset) {
    Report(AUDIO_ERROR_OPEN_FAILED, result, details, 0);
    audio_log(AUDIO_LOG_FAILURE, log_format, static_cast<unsigned>(result));
    if (reset)
        Reset();
    return false;
}

bool dsplayout::Open(const char* name) {
    audio_log(AUDIO_LOG_FAILURE, "dsplayout::Open device=%s", name != nullptr ? name : "(null)");
    GUID guid = DSDEVID_DefaultVoicePlayback;
    if (DsFindGuidForDevice(false, name, "dsplayout", &guid)) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: FindGuidForDevice succeeded");
    } else {
        guid = DSDEVID_DefaultVoicePlayback;
        audio_log(AUDIO_LOG_FAILURE,
                  "dsplayout:: FindGuidForDevice failed, using DSDEVID_DefaultVoicePlayback");
    }
    audio_log(AUDIO_LOG_FAILURE, "dsplayout: Opening the GUID: %s", DsGuidText(guid).c_str());

    // An open retried without a close first lets go of what the last
    // attempt created.
    if (mDirectSound != nullptr) {
        mDirectSound->Release();
        mDirectSound = nullptr;
    }
    if (mPrimaryBuffer != nullptr) {
        mPrimaryBuffer->Release();
        mPrimaryBuffer = nullptr;
    }
    HRESULT hr = DirectSoundCreate8(&guid, &mDirectSound, nullptr);
    if (hr != DS_OK) {
        mDirectSound = nullptr;
        return OpenFailed(hr, "dsplayout::Open DirectSoundCreate failed.",
                          "dsplayout:: DirectSoundCreate failed. Result was 0x%X", true);
    }
    mWindow = GetDesktopWindow();
    hr = mDirectSound->SetCooperativeLevel(mWindow, DSSCL_PRIORITY);
    if (hr != DS_OK) {
        return OpenFailed(hr, "dsplayout::Open SetCooperativeLevel failed.",
                          "dsplayout:: SetCooperativeLevel failed. Result was 0x%X", true);
    }

    DSBUFFERDESC primary{};
    primary.dwSize = sizeof primary;
    primary.dwFlags = DSBCAPS_PRIMARYBUFFER;
    primary.dwBufferBytes = 0;
    primary.dwReserved = 0;
    primary.lpwfxFormat = nullptr;
    primary.guid3DAlgorithm = GUID_NULL;
    hr = mDirectSound->CreateSoundBuffer(&primary, &mPrimaryBuffer, nullptr);
    if (hr != DS_OK) {
        mPrimaryBuffer = nullptr;
        return OpenFailed(hr, "dsplayout::Open CreateSoundBuffer failed.",
                          "dsplayout:: CreateSoundBuffer failed. Result was 0x%X", true);
    }
    audio_log(AUDIO_LOG_INFO,
              "dsplayout:: Successfully created primary sound buffer. (return code 0x%X)",
              static_cast<unsigned>(hr));

    WAVEFORMATEX format = DsPcmFormat(mChannels, mSampleRate, mBytesPerSample);
    hr = mPrimaryBuffer->SetFormat(&format);
    if (hr != DS_OK) {
        return OpenFailed(hr, "dsplayout::Open SetFormat failed.",
                          "dsplayout:: SetFormat failed. Result was 0x%X", true);
    }

    DSBUFFERDESC secondary{};
    secondary.dwSize = sizeof secondary;
    secondary.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_LOCSOFTWARE;
    secondary.dwBufferBytes = mBufferBytes;
    secondary.dwReserved = 0;
    secondary.lpwfxFormat = &format;
    secondary.guid3DAlgorithm = GUID_NULL;
    IDirectSoundBuffer* first = nullptr;
    hr = mDirectSound->CreateSoundBuffer(&secondary, &first, nullptr);
    if (hr != DS_OK) {
        OpenFailed(hr, "dsplayout::Open CreateSoundBuffer failed.",
                   "dsplayout:: CreateSoundBuffer failed. Result was 0x%X", false);
        if (mBuffer != nullptr)
            mBuffer->Release();
        mBuffer = nullptr;
        mClearedUpTo = 0;
        audio_log(AUDIO_LOG_INFO, "playPos=%d, writePos=%d", 0, 0);
        mWrapBytes = 0;
        mLastPlayPos = 0;
        return false;
    }
    if (mBuffer != nullptr) {
        mBuffer->Release();
        mBuffer = nullptr;
    }
    hr = first->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&mBuffer));
    if (hr != DS_OK) {
        mBuffer = nullptr;
        OpenFailed(hr, "dsplayout::Open Could not create secondary sound buffer.",
                   "dsplayout:: Could not create secondary sound buffer (return code 0x%X)", false);
        first->Release();
        return false;
    }
    audio_log(AUDIO_LOG_INFO,
              "dsplayout:: Successfully created secondary sound buffer. (return code 0x%X)",
              static_cast<unsigned>(hr));
    first->Release();
    Reset();
    return true;
}

void dsplayout::Reset() {
    DWORD playPos = 0, writePos = 0;
    if (mBuffer != nullptr) {
        HRESULT hr = mBuffer->SetCurrentPosition(0);
        if (hr != DS_OK) {
            Report(3, hr, "dsplayout::Reset SetCurrentPosition failed.", 1);
            audio_log(AUDIO_LOG_FAILURE, "dsplayout:: SetCurrentPosition failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
        }
        void* p1 = nullptr;
        void* p2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        hr = mBuffer->Lock(0, mBufferBytes, &p1, &n1, &p2, &n2, 0);
        if (hr != DS_OK) {
            Report(3, hr, "dsplayout::Reset Lock playout buffer failed.", 1);
            audio_log(AUDIO_LOG_FAILURE, "dsplayout:: Lock playout buffer failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
        if (p1 != nullptr)
            std::memset(p1, 0, n1);
        if (p2 != nullptr)
            std::memset(p2, 0, n2);
        hr = mBuffer->Unlock(p1, n1, p2, n2);
        if (hr != DS_OK) {
            Report(3, hr, "dsplayout::Reset Unlock playout buffer failed.", 1);
            audio_log(AUDIO_LOG_FAILURE,
                      "dsplayout:: Unlock playout buffer failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
        hr = mBuffer->GetCurrentPosition(&playPos, &writePos);
        if (hr != DS_OK) {
            Report(3, hr, "dsplayout::Reset GetCurrentPosition failed.", 1);
            audio_log(AUDIO_LOG_FAILURE, "dsplayout:: GetCurrentPosition failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
    }
    mClearedUpTo = 0;
    audio_log(AUDIO_LOG_INFO, "playPos=%d, writePos=%d", static_cast<int>(playPos),
              static_cast<int>(writePos));
    mWrapBytes = 0;
    mLastPlayPos = 0;
}

void dsplayout::Start() {
    if (mPlaying)
        return;
    if (mBuffer != nullptr) {
        const HRESULT hr = mBuffer->Play(0, 0, DSBPLAY_LOOPING);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_FAILURE, "dsplayout:: Start() (Play) failed. Result was 0x%X",
                      static_cast<unsigned>(hr));
            return;
        }
        audio_log(AUDIO_LOG_INFO, "dsplayout:: Started playing.");
    }
    mPlaying = true;
}

void dsplayout::Stop() {
    if (!mPlaying)
        return;
    if (mBuffer != nullptr)
        mBuffer->Stop();
    mPlaying = false;
}

void dsplayout::Close() {
    if (mPlaying && mBuffer != nullptr)
        mBuffer->Stop();
    if (mBuffer != nullptr)
        mBuffer->Release();
    if (mPrimaryBuffer != nullptr)
        mPrimaryBuffer->Release();
    if (mDirectSound != nullptr)
        mDirectSound->Release();
    mBuffer = nullptr;
    mPrimaryBuffer = nullptr;
    mDirectSound = nullptr;
    mPlaying = false;
}

bool dsplayout::WriteAt(unsigned offset, const void* data, unsigned n) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    HRESULT hr = mBuffer->Lock(offset, n, &p1, &n1, &p2, &n2, 0);
    if (hr != DS_OK) {
        audio_log(AUDIO_LOG_FAILURE,
                  "dsplayout:: copyData2PlayoutFailed when attempting to lock the playout buffer. "
                  "Result was 0x%X",
                  static_cast<unsigned>(hr));
        return false;
    }
    if (n1 + n2 != n) {
        audio_log(AUDIO_LOG_FAILURE,
                  "dsplayout:: Lock() did not provide us with enough room to copy all data (had "
                  "%d, was provided %d)",
                  static_cast<int>(n), static_cast<int>(n1 + n2));
    }
    const BYTE* src = static_cast<const BYTE*>(data);
    const unsigned first = std::min<unsigned>(n1, n);
    const unsigned second = p2 != nullptr ? std::min<unsigned>(n2, n - first) : 0;
    if (p1 != nullptr) {
        if (src != nullptr)
            std::memcpy(p1, src, first);
        else
            std::memset(p1, 0, first);
    }
    if (second > 0) {
        if (src != nullptr)
            std::memcpy(p2, src + first, second);
        else
            std::memset(p2, 0, second);
    }
    hr = mBuffer->Unlock(p1, n1, p2, n2);
    if (hr != DS_OK) {
        audio_log(AUDIO_LOG_FAILURE,
                  "dsplayout:: copyData2PlayoutFailed when attempting to unlock the playout "
                  "buffer. Result was 0x%X",
                  static_cast<unsigned>(hr));
    }
    return true;
}

int dsplayout::copyData2Playout(const void* pData2Playout, int bytes) {
    if (!mPlaying) {
        audio_log(AUDIO_LOG_FAILURE,
                  "dsplayout:: Warning - trying to play before playout has started!");
        return 0;
    }
    if (bytes <= 0) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: Warning - No data to play!");
        return 0;
    }
    if (mBuffer == nullptr) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: Warning - No instance of DirectSound Playout");
        return 0;
    }
    const unsigned n = static_cast<unsigned>(bytes);
    DWORD playPos = 0, writePos = 0;
    HRESULT hr = mBuffer->GetCurrentPosition(&playPos, &writePos);
    if (hr != DS_OK) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: GetCurrentPosition failed. Result was 0x%X",
                  static_cast<unsigned>(hr));
        return 0;
    }
    bool fits;
    if (DsFarApart(writePos, virtualWritePos, mBufferBytes)) {
        fits = virtualWritePos < writePos; // the virtual position has wrapped ahead
        if (!fits) {
            audio_log(AUDIO_LOG_INFO, "Cannot copy data to playout. Reason: writePos has wrapped "
                                      "before virtualWritePos.");
        }
    } else {
        fits = virtualWritePos > writePos;
        if (!fits) {
            audio_log(AUDIO_LOG_INFO, "Cannot copy data to playout. Reason: We are too late. "
                                      "(virtualWritePos <= writePos)");
        }
    }
    int accepted = fits ? bytes : 0;

    DWORD status = 0;
    hr = mBuffer->GetStatus(&status);
    if (hr != DS_OK) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: GetStatus failed. Result was 0x%X",
                  static_cast<unsigned>(hr));
        return 0;
    }
    if (status & DSBSTATUS_BUFFERLOST) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: Playout buffer lost!");
        return 0;
    }
    if (status & DSBSTATUS_TERMINATED) {
        audio_log(AUDIO_LOG_FAILURE, "dsplayout:: DSBSTATUS_TERMINATED");
        return 0;
    }
    if (pData2Playout == nullptr) {
        audio_log(AUDIO_LOG_INFO,
                  "dsplayout:: Writing silence into the output buffer (pData2Playout == NULL)");
    }

    if (accepted > 0) {
        // A block that could not be written is not reported as played; the
        // write position moves on all the same, so the stream keeps its
        // timing.
        if (!WriteAt(virtualWritePos, pData2Playout, n))
            accepted = 0;
        virtualWritePos += n;
    }
    if (virtualWritePos >= mBufferBytes)
        virtualWritePos -= mBufferBytes;

    // Silence what has been played since the last write, so that a buffer
    // nobody refills loops over silence rather than old audio.
    int k = static_cast<int>(playPos) - static_cast<int>(mClearedUpTo);
    if (k < 0)
        k += static_cast<int>(mBufferBytes);
    if (k > 0)
        WriteAt(mClearedUpTo, nullptr, static_cast<unsigned>(k));
    mClearedUpTo = playPos;
    return accepted;
}

uint64_t dsplayout::GetPosition() {
    DWORD playPos = 0;
    if (!DsReadCursor(mBuffer, false, &playPos, "dsplayout::GetCurrentPosition failed. Result was"))
        playPos = mLastPlayPos; // the position stays where it was last seen
    if (mLastPlayPos > playPos && DsFarApart(mLastPlayPos, playPos, mBufferBytes))
        mWrapBytes += mBufferBytes;
    mLastPlayPos = playPos;
    return mWrapBytes + playPos;
}

float dsplayout::MeasureHeadroomMs() {
    DWORD writePos = 0;
    if (!DsReadCursor(mBuffer, true, &writePos,
                      "dsplayout:: GetCurrentPosition failed. Result was"))
        return 0.0f;
    int d = static_cast<int>(virtualWritePos) - static_cast<int>(writePos);
    if (DsFarApart(virtualWritePos, writePos, mBufferBytes)) {
        if (virtualWritePos > writePos)
            d -= static_cast<int>(mBufferBytes);
        else
            d += static_cast<int>(mBufferBytes);
    }
    return static_cast<float>(d) * 1000.0f / static_cast<float>(mBytesPerSample * mSampleRate);
}

float dsplayout::MeasureDelayMs() {
    DWORD playPos = 0;
    if (!DsReadCursor(mBuffer, false, &playPos, "dsplayout::GetCurrentPosition failed. Result was"))
        return 0.0f;
    int d = static_cast<int>(virtualWritePos) - static_cast<int>(playPos);
    if (DsFarApart(virtualWritePos, playPos, mBufferBytes))
        d = virtualWritePos > playPos ? 0 : d + static_cast<int>(mBufferBytes);
    const float ms =
        static_cast<float>(d) * 1000.0f / static_cast<float>(mBytesPerSample * mSampleRate);
    return std::max(0.0f, ms);
}

void dsplayout::ResetHeadroom(float ms) {
    DWORD writePos = 0;
    if (!DsReadCursor(mBuffer, true, &writePos,
                      "dsplayout:: GetCurrentPosition failed. Result was"))
        return;
    int pos =
        static_cast<int>(writePos) + DsHeadroomBytes(mChannels, ms, mSampleRate, mBytesPerSample);
    if (pos >= static_cast<int>(mBufferBytes))
        pos -= static_cast<int>(mBufferBytes);
    else if (pos < 0) // a negative headroom must not leave the buffer
        pos += static_cast<int>(mBufferBytes);
    virtualWritePos = static_cast<unsigned>(pos);
}
