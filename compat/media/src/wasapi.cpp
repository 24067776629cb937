// The Core Audio objects over the simulated endpoints: the device enumerator
// and its class registration, devices, collections, property stores, audio
// clients with their period threads, capture and render clients, volumes.
#include "audio_endpoints.h"

#include <atlcom.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <media/device_clock.h>
#include <win32/control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

namespace media {
namespace {

using ATL::CComMultiThreadModel;
using ATL::CComObjectRootEx;

// Sentinel in pending_ meaning no render buffer is out. A buffer of 0 frames is still "out", so 0
// cannot serve as the sentinel.
constexpr UINT32 kNoBuffer = UINT32(-1);
// Returned by Initialize for any share mode other than shared.
constexpr HRESULT kExclusiveNotAllowed = AUDCLNT_ERR(0x00e);

// Counts the simulated objects alive.
struct Live {
    // Each simulated COM object derives from Live, so g_live_objects counts how many are alive.
    // Copying is deleted so each increment has exactly one matching decrement.
    Live() { g_live_objects++; }
    ~Live() { g_live_objects--; }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
};

// Stores the new object in *out without adding a reference of its own and always succeeds.
template <class I, class T> HRESULT Hand(T* object, I** out) {
    *out = object;
    return S_OK;
}

// Copies text with its terminator into COM task memory, which the caller frees with CoTaskMemFree;
// returns null when allocation fails.
LPWSTR TaskCopy(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out)
        std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return out;
}

UINT32 FramesOf(REFERENCE_TIME duration, DWORD rate) {
    // Converts 100-nanosecond units to frames, rounding up. For 10 ms (100000) at 48000 Hz:
    // (4800000000 + 9999999) / 10000000 = 480. A duration of 1 unit still gives 1 frame; zero or
    // negative gives 0.
    return duration <= 0 ? 0 : UINT32((duration * rate + 9999999) / 10000000);
}

bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    // nAvgBytesPerSec and cbSize are not compared. A format whose sample kind is unknown never
    // matches, not even itself.
    return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec &&
           a.wBitsPerSample == b.wBitsPerSample && a.nBlockAlign == b.nBlockAlign &&
           KindOf(a) == KindOf(b) && KindOf(a) != SampleKind::kUnknown;
}

// --- Property store ----------------------------------------------------------

class PropertyStore : public CComObjectRootEx<CComMultiThreadModel>, public IPropertyStore, Live {
public:
    // Exposes one property, the endpoint's friendly name, read at call time so a renamed endpoint
    // shows its new name.
    explicit PropertyStore(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    virtual ~PropertyStore() = default;

    BEGIN_COM_MAP(PropertyStore)
    COM_INTERFACE_ENTRY(IPropertyStore)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        if (!key)
            return E_POINTER;
        if (index != 0)
            return E_INVALIDARG;
        *key = PKEY_Device_FriendlyName;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (!value)
            return E_POINTER;
        // Initialized before any failure return, so the caller always gets at least a VT_EMPTY
        // variant.
        PropVariantInit(value);
        std::wstring name;
        {
            std::lock_guard guard(card().lock);
            // Every key goes through this check, so an injected failure applies even to keys that
            // would come back empty.
            if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_VALUE); FAILED(hr))
                return hr;
            // The name is copied under the lock and the task-memory allocation happens after the
            // lock is released.
            name = endpoint_->name;
        }
        if (!(key == PKEY_Device_FriendlyName))
            return S_OK; // VT_EMPTY
        value->pwszVal = TaskCopy(name);
        if (!value->pwszVal)
            return E_OUTOFMEMORY;
        value->vt = VT_LPWSTR;
        return S_OK;
    }
    // The store is read-only; both SetValue and Commit refuse.
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_ACCESSDENIED; }

private:
    std::shared_ptr<Endpoint> endpoint_;
};

// --- Endpoint volume -----------------------------------------------------------

class EndpointVolume : public CComObjectRootEx<CComMultiThreadModel>,
                       public IAudioEndpointVolume,
                       Live {
public:
    // Every volume and mute value lives on the shared Endpoint, so all EndpointVolume objects on
    // one endpoint see the same state.
    explicit EndpointVolume(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    virtual ~EndpointVolume() = default;

    BEGIN_COM_MAP(EndpointVolume)
    COM_INTERFACE_ENTRY(IAudioEndpointVolume)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE
    RegisterControlChangeNotify(IAudioEndpointVolumeCallback* n) override {
        // Callbacks are neither kept nor called; registering and unregistering only check for
        // null.
        return n ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* n) override {
        return n ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = endpoint_->format().nChannels;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float db, LPCGUID context) override {
        // Written as a negated <= so that NaN is rejected along with positive levels.
        if (!(db <= 0.0f))
            return E_INVALIDARG;
        // dB becomes a scalar as 10^(dB / 20): -20 dB gives 0.1 and about -6.02 dB gives 0.5.
        // Anything below kMinDb becomes 0.
        return SetMasterVolumeLevelScalar(db < kMinDb ? 0.0f : std::pow(10.0f, db / 20.0f),
                                          context);
    }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level, LPCGUID) override {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_SET_VOLUME); FAILED(hr))
            return hr;
        // The range check comes after the injected-failure check, so an injected failure wins even
        // for an out-of-range level; NaN fails both comparisons and is rejected.
        if (!(level >= 0.0f && level <= 1.0f))
            return E_INVALIDARG;
        endpoint_->volume = level;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float* db) override {
        float level = 0;
        HRESULT hr = GetMasterVolumeLevelScalar(&level);
        if (SUCCEEDED(hr))
            *db = level > 0 ? std::max(kMinDb, 20.0f * std::log10(level)) : kMinDb;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) override {
        if (!level)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_VOLUME); FAILED(hr))
            return hr;
        *level = endpoint_->volume;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT channel, float db, LPCGUID c) override {
        // A single volume serves every channel. The channel index is only checked against the mix
        // format's channel count, and setting any channel sets them all.
        return ValidChannel(channel) ? SetMasterVolumeLevel(db, c) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT channel, float level,
                                                          LPCGUID c) override {
        return ValidChannel(channel) ? SetMasterVolumeLevelScalar(level, c) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT channel, float* db) override {
        return ValidChannel(channel) ? GetMasterVolumeLevel(db) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT channel, float* level) override {
        return ValidChannel(channel) ? GetMasterVolumeLevelScalar(level) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID) override {
        // Mute has no injected-failure check, and any nonzero BOOL is stored as TRUE.
        std::lock_guard guard(card().lock);
        endpoint_->mute = mute ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
        if (!mute)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        *mute = endpoint_->mute;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* count) override {
        if (!step || !count)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        *count = kSteps;
        *step = UINT(std::lround(endpoint_->volume * (kSteps - 1)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return Step(+1); }
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return Step(-1); }
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override {
        if (!mask)
            return E_POINTER;
        *mask = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolumeRange(float* min_db, float* max_db,
                                             float* step_db) override {
        if (!min_db || !max_db || !step_db)
            return E_POINTER;
        *min_db = kMinDb;
        *max_db = 0.0f;
        *step_db = 0.03125f;
        return S_OK;
    }

private:
    // Floor of the reported dB range; converting volumes to and from dB also clamps here.
    static constexpr float kMinDb = -65.25f;
    static constexpr UINT kSteps = 101;

    bool ValidChannel(UINT channel) const { return channel < endpoint_->format().nChannels; }
    HRESULT Step(int direction) {
        std::lock_guard guard(card().lock);
        const float step = 1.0f / float(kSteps - 1);
        // Each step moves the scalar by 0.01 and is clamped, so stepping up from 1.0 stays at 1.0
        // and still returns S_OK.
        endpoint_->volume = std::clamp(endpoint_->volume + float(direction) * step, 0.0f, 1.0f);
        return S_OK;
    }

    std::shared_ptr<Endpoint> endpoint_;
};

// --- Audio client ----------------------------------------------------------------

class AudioClient;

// Render side of an AudioClient. It holds a reference on the client for its lifetime and forwards
// each call to it.
class RenderClient : public CComObjectRootEx<CComMultiThreadModel>,
                     public IAudioRenderClient,
                     Live {
public:
    explicit RenderClient(AudioClient* client);
    virtual ~RenderClient();

    BEGIN_COM_MAP(RenderClient)
    COM_INTERFACE_ENTRY(IAudioRenderClient)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override;

private:
    AudioClient* client_;
};

// Capture side of an AudioClient, holding a reference on the client the same way as RenderClient.
class CaptureClient : public CComObjectRootEx<CComMultiThreadModel>,
                      public IAudioCaptureClient,
                      Live {
public:
    explicit CaptureClient(AudioClient* client);
    virtual ~CaptureClient();

    BEGIN_COM_MAP(CaptureClient)
    COM_INTERFACE_ENTRY(IAudioCaptureClient)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                        UINT64* qpc) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    AudioClient* client_;
};

// One shared-mode stream on an endpoint. Start runs a period thread that, once per device period,
// plays queued render frames or records a capture packet. The render or capture client moves
// frames between that thread and the caller through queue_ or packets_, all under the card lock.
class AudioClient : public CComObjectRootEx<CComMultiThreadModel>, public IAudioClient, Live {
public:
    explicit AudioClient(std::shared_ptr<Endpoint> endpoint)
        : endpoint_(std::move(endpoint)), waiter_(CompatMedia_CreateDeviceClockWaiter()) {}
    virtual ~AudioClient() {
        // The thread is stopped before the event and the waiter go away, because Run uses both.
        StopThread();
        if (event_)
            CloseHandle(event_);
        CompatMedia_DestroyDeviceClockWaiter(waiter_);
    }

    BEGIN_COM_MAP(AudioClient)
    COM_INTERFACE_ENTRY(IAudioClient)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags,
                                         REFERENCE_TIME duration, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        std::lock_guard guard(card().lock);
        const WAVEFORMATEX& mix = endpoint_->format();
        const UINT32 period = endpoint_->PeriodFrames();
        // At least two device periods. With duration 0 and a 480-frame period, this gives 960
        // frames.
        const UINT32 frames = std::max(FramesOf(duration, mix.nSamplesPerSec), 2 * period);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_INITIALIZE); FAILED(hr)) {
            if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED)
                aligned_frames_ = (frames + 127) / 128 * 128;
            return hr;
        }
        if (initialized_)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!format)
            return E_POINTER;
        // Checked in this order: injected failure, already initialized, null format, inactive
        // device, share mode, format.
        if (endpoint_->state != DEVICE_STATE_ACTIVE)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (mode != AUDCLNT_SHAREMODE_SHARED)
            return kExclusiveNotAllowed;
        if (!SameFormat(*format, mix))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        initialized_ = true;
        flags_ = flags;
        buffer_frames_ = frames;
        block_ = mix.nBlockAlign;
        // scratch_ spans the whole buffer, so the largest GetBuffer the padding allows always
        // fits.
        scratch_.assign(size_t(frames) * block_, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (!frames)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_BUFFER_SIZE); FAILED(hr))
            return hr;
        // Before a successful Initialize, a size is available only if an earlier Initialize failed
        // with the not-aligned code.
        if (!initialized_ && !aligned_frames_)
            return AUDCLNT_E_NOT_INITIALIZED;
        *frames = initialized_ ? buffer_frames_ : aligned_frames_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        *latency = endpoint_->period;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        if (!frames)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_CURRENT_PADDING); FAILED(hr))
            return hr;
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        *frames = QueuedFramesLocked();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        if (!format)
            return E_POINTER;
        // No closest format is ever suggested; a mismatch is simply unsupported.
        if (closest)
            *closest = nullptr;
        if (mode != AUDCLNT_SHAREMODE_SHARED)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        std::lock_guard guard(card().lock);
        return SameFormat(*format, endpoint_->format()) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (!format)
            return E_POINTER;
        *format = nullptr;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_MIX_FORMAT); FAILED(hr))
            return hr;
        // endpoint_->mix holds the whole format including any extension bytes, so the copy is
        // exact; the caller frees it with CoTaskMemFree.
        void* copy = CoTaskMemAlloc(endpoint_->mix.size());
        if (!copy)
            return E_OUTOFMEMORY;
        std::memcpy(copy, endpoint_->mix.data(), endpoint_->mix.size());
        *format = static_cast<WAVEFORMATEX*>(copy);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* period,
                                              REFERENCE_TIME* minimum) override {
        std::lock_guard guard(card().lock);
        // Both outputs get the same period, and either may be null.
        if (period)
            *period = endpoint_->period;
        if (minimum)
            *minimum = endpoint_->period;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_START); FAILED(hr))
            return hr;
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (running_)
            return AUDCLNT_E_NOT_STOPPED;
        // In event mode the handle must be set before Start.
        if ((flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !event_)
            return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        // Run may have returned already because its wait failed; joining first lets thread_ be
        // reassigned.
        if (thread_.joinable()) // a period thread that ended by itself
            thread_.join();
        running_ = true;
        const WAVEFORMATEX& mix = endpoint_->format();
        // Counting starts at the device clock's current frame, so the first period ends one period
        // from now.
        next_frame_ = CompatMedia_DeviceClockFrames(endpoint_->clock, mix.nSamplesPerSec);
        // Re-arms the waiter that StopThread cancelled, before the new thread waits on it.
        CompatMedia_ResumeDeviceClockWaiter(waiter_);
        thread_ = std::thread([this] { Run(); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        {
            std::lock_guard guard(card().lock);
            if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_STOP); FAILED(hr))
                return hr;
            if (!initialized_)
                return AUDCLNT_E_NOT_INITIALIZED;
            // Stopping a stopped stream is not an error.
            if (!running_)
                return S_FALSE;
        }
        // Called outside the lock because Run takes the card lock every period; joining while
        // holding it could wait forever.
        StopThread();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_RESET); FAILED(hr))
            return hr;
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (running_)
            return AUDCLNT_E_NOT_STOPPED;
        // A render buffer or capture packet still held by the caller blocks Reset.
        if (pending_ != kNoBuffer || packet_out_)
            return AUDCLNT_E_BUFFER_OPERATION_PENDING;
        // Drops unplayed and unread audio and restarts the stream position. next_frame_ is set
        // again by the next Start.
        queue_.clear();
        packets_.clear();
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_SET_EVENT_HANDLE); FAILED(hr))
            return hr;
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (!(flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK))
            return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (!event || event == INVALID_HANDLE_VALUE)
            return E_INVALIDARG;
        if (running_)
            return AUDCLNT_E_NOT_STOPPED;
        // A duplicate is kept so the client does not depend on the caller's handle staying open.
        // It replaces any handle set earlier.
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return E_INVALIDARG;
        if (event_)
            CloseHandle(event_);
        event_ = copy;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        std::unique_lock guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_SERVICE); FAILED(hr))
            return hr;
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        // The flow is read under the lock, which is released before the wrapper is built; the
        // wrapper's constructor adds a reference to this client.
        const bool capture = endpoint_->flow == eCapture;
        guard.unlock();
        if (riid == IID_IAudioCaptureClient) {
            if (!capture)
                return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            *ppv = static_cast<IAudioCaptureClient*>(new CaptureClient(this));
            return S_OK;
        }
        if (riid == IID_IAudioRenderClient) {
            if (capture)
                return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            *ppv = static_cast<IAudioRenderClient*>(new RenderClient(this));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // --- Render buffer (the card's lock is taken here) ---

    HRESULT RenderGetBuffer(UINT32 frames, BYTE** data) {
        if (!data)
            return E_POINTER;
        *data = nullptr;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_BUFFER); FAILED(hr))
            return hr;
        if (pending_ != kNoBuffer)
            return AUDCLNT_E_OUT_OF_ORDER;
        // frames may not exceed the free space. With a 960-frame buffer and 480 queued, up to 480
        // frames may be requested.
        if (frames > buffer_frames_ - QueuedFramesLocked())
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        // What the buffer held before: never what the caller wants to play.
        std::memset(scratch_.data(), kGarbage, size_t(frames) * block_);
        // A request for 0 frames still counts as a buffer out, with a null data pointer.
        pending_ = frames;
        *data = frames ? scratch_.data() : nullptr;
        return S_OK;
    }
    HRESULT RenderReleaseBuffer(UINT32 frames, DWORD flags) {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_RELEASE_BUFFER); FAILED(hr))
            return hr;
        // Releasing no frames is always allowed in shared mode.
        if (frames == 0) {
            // Also clears a pending request when none was out.
            pending_ = kNoBuffer;
            return S_OK;
        }
        if (pending_ == kNoBuffer)
            return AUDCLNT_E_OUT_OF_ORDER;
        // An oversized release leaves the buffer out. Releasing fewer frames than requested queues
        // only those; the rest of scratch_ is dropped.
        if (frames > pending_)
            return AUDCLNT_E_INVALID_SIZE;
        const size_t bytes = size_t(frames) * block_;
        // Silent frames are queued as zero bytes whatever the caller wrote.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
            queue_.insert(queue_.end(), bytes, 0);
        else
            queue_.insert(queue_.end(), scratch_.begin(), scratch_.begin() + bytes);
        pending_ = kNoBuffer;
        return S_OK;
    }

    // --- Capture buffer ---

    HRESULT CaptureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                             UINT64* qpc) {
        if (!data || !frames || !flags)
            return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_BUFFER); FAILED(hr))
            return hr;
        // Only one packet may be out at a time.
        if (packet_out_)
            return AUDCLNT_E_OUT_OF_ORDER;
        // The zero-packets fault reports an empty buffer even while packets wait, and leaves them
        // queued.
        if (endpoint_->TakeFault(COMPAT_AUDIO_ZERO_PACKETS) || packets_.empty())
            return AUDCLNT_S_BUFFER_EMPTY;
        Packet& p = packets_.front();
        *data = p.bytes.data();
        *frames = UINT32(p.bytes.size() / block_);
        *flags = p.flags;
        if (position)
            *position = p.position;
        if (qpc)
            *qpc = UINT64(CompatMedia_DeviceClockNanos(endpoint_->clock) / 100);
        packet_out_ = true;
        return S_OK;
    }
    HRESULT CaptureReleaseBuffer(UINT32 frames) {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_RELEASE_BUFFER); FAILED(hr))
            return hr;
        if (!packet_out_)
            return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        const UINT32 packet = UINT32(packets_.front().bytes.size() / block_);
        // Only the whole packet or nothing may be released. Releasing 0 frames returns the packet
        // unread, and the next GetBuffer gives it again.
        if (frames != 0 && frames != packet)
            return AUDCLNT_E_INVALID_SIZE;
        if (frames)
            packets_.pop_front();
        packet_out_ = false;
        return S_OK;
    }
    HRESULT CaptureNextPacketSize(UINT32* frames) {
        if (!frames)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        *frames = packets_.empty() ? 0 : UINT32(packets_.front().bytes.size() / block_);
        return S_OK;
    }

private:
    // One captured period: its bytes, buffer flags, and the stream position in frames of its first
    // frame.
    struct Packet {
        std::vector<BYTE> bytes;
        DWORD flags;
        UINT64 position;
    };

    // Caller holds the card lock. Byte counts are divided by the block size fixed at Initialize.
    UINT32 QueuedFramesLocked() const {
        if (endpoint_->flow == eRender)
            return UINT32(queue_.size() / block_);
        size_t bytes = 0;
        for (const Packet& p : packets_)
            bytes += p.bytes.size();
        return UINT32(bytes / block_);
    }

    // running_ is cleared and thread_ is taken under the lock; the waiter is cancelled and the
    // thread joined after unlocking. Safe to call when no thread runs, as the destructor does.
    void StopThread() {
        std::thread thread;
        {
            std::lock_guard guard(card().lock);
            running_ = false;
            thread = std::move(thread_);
        }
        CompatMedia_CancelDeviceClockWaiter(waiter_);
        if (thread.joinable())
            thread.join();
    }

    // The period thread: at the end of every period on the endpoint's
    // clock, move a period's frames and signal the event.
    void Run() {
        // Clock, rate and period are read once and stay fixed while the thread runs.
        const UINT clock = endpoint_->clock;
        const DWORD rate = endpoint_->format().nSamplesPerSec;
        const UINT32 period = endpoint_->PeriodFrames();
        for (;;) {
            // due is when the frame one period past next_frame_ begins. With next_frame_ 48000 and
            // a 480-frame period, that is when frame 48480 starts.
            const LONGLONG due = CompatMedia_DeviceClockFrameStart(rate, next_frame_ + period);
            // A failed wait, such as one cancelled by StopThread, ends the thread.
            if (!CompatMedia_WaitDeviceClock(waiter_, clock, due))
                return;
            HANDLE event = nullptr;
            {
                std::lock_guard guard(card().lock);
                // Checked under the lock, so a Stop that won the race sees no further period
                // moved.
                if (!running_)
                    return;
                if (endpoint_->flow == eCapture)
                    CapturePeriodLocked(period);
                else
                    RenderPeriodLocked(period);
                next_frame_ += period;
                // The event-stall fault skips the signal for one period while audio still moves.
                if (!endpoint_->TakeFault(COMPAT_AUDIO_EVENT_STALL))
                    event = event_;
            }
            // SetEvent runs after the lock is released.
            if (event)
                SetEvent(event);
        }
    }

    void CapturePeriodLocked(UINT32 period) {
        Packet p{std::vector<BYTE>(size_t(period) * block_), 0, position_};
        // A true return from Produce marks the packet silent.
        if (endpoint_->Produce(p.bytes.data(), period, next_frame_))
            p.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        position_ += period;
        packets_.push_back(std::move(p));
        // A full buffer loses its oldest packet not being read.
        while (QueuedFramesLocked() > buffer_frames_) {
            // The packet the caller holds is never dropped, and the newest packet is always kept.
            // With a 960-frame buffer, 480-frame periods and three packets, nothing out: the
            // oldest goes and the new front is marked discontinuous, leaving 960.
            const size_t drop = packet_out_ ? 1 : 0;
            if (drop + 1 >= packets_.size())
                break;
            packets_.erase(packets_.begin() + long(drop));
            packets_[drop].flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        }
    }

    void RenderPeriodLocked(UINT32 period) {
        // The full-padding fault consumes nothing this period, so the padding stays where it was.
        if (endpoint_->TakeFault(COMPAT_AUDIO_FULL_PADDING))
            return;
        std::vector<BYTE> played(size_t(period) * block_, 0);
        // A short queue is padded with zeros. With 300 frames queued and a 480-frame period, 300
        // frames play followed by 180 silent ones.
        const size_t bytes = std::min(played.size(), queue_.size());
        std::copy(queue_.begin(), queue_.begin() + long(bytes), played.begin());
        queue_.erase(queue_.begin(), queue_.begin() + long(bytes));
        endpoint_->Played(played.data(), period, next_frame_);
    }

    std::shared_ptr<Endpoint> endpoint_;
    HCOMPAT_CLOCK_WAITER waiter_;
    // Guarded by the card's lock.
    bool initialized_ = false;
    bool running_ = false;
    DWORD flags_ = 0;
    UINT32 buffer_frames_ = 0;
    // Size reported by GetBufferSize before a successful Initialize; 0 means none is known.
    UINT32 aligned_frames_ = 0;
    // Bytes per frame, from the mix format's nBlockAlign; 1 until Initialize.
    UINT32 block_ = 1;
    HANDLE event_ = nullptr;
    std::vector<BYTE> scratch_;
    // Frames handed out by RenderGetBuffer and not yet released, or kNoBuffer.
    UINT32 pending_ = kNoBuffer;
    // Released render bytes waiting for the period thread to play them.
    std::deque<BYTE> queue_;
    // Captured packets not yet released, oldest first.
    std::deque<Packet> packets_;
    bool packet_out_ = false;
    // Frames captured since Initialize or the last Reset; stamps each new packet.
    UINT64 position_ = 0;
    // The period thread's own; set before it starts.
    uint64_t next_frame_ = 0;
    std::thread thread_;
};

// The reference keeps the AudioClient alive as long as this wrapper; it is released in the
// destructor.
RenderClient::RenderClient(AudioClient* client) : client_(client) {
    client_->AddRef();
}
RenderClient::~RenderClient() {
    client_->Release();
}
HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) {
    return client_->RenderGetBuffer(frames, data);
}
HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
    return client_->RenderReleaseBuffer(frames, flags);
}

CaptureClient::CaptureClient(AudioClient* client) : client_(client) {
    client_->AddRef();
}
CaptureClient::~CaptureClient() {
    client_->Release();
}
HRESULT CaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                 UINT64* qpc) {
    return client_->CaptureGetBuffer(data, frames, flags, position, qpc);
}
HRESULT CaptureClient::ReleaseBuffer(UINT32 frames) {
    return client_->CaptureReleaseBuffer(frames);
}
HRESULT CaptureClient::GetNextPacketSize(UINT32* frames) {
    return client_->CaptureNextPacketSize(frames);
}

// --- Devices and their collections -------------------------------------------

class Device : public CComObjectRootEx<CComMultiThreadModel>, public IMMDevice, Live {
public:
    explicit Device(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    virtual ~Device() = default;

    BEGIN_COM_MAP(Device)
    COM_INTERFACE_ENTRY(IMMDevice)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppv) override {
        // Each call creates a new object; activated objects share only the Endpoint.
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        {
            std::lock_guard guard(card().lock);
            if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_ACTIVATE); FAILED(hr))
                return hr;
            // Activation needs an active device, but the injected failure is checked first.
            if (endpoint_->state != DEVICE_STATE_ACTIVE)
                return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (iid == IID_IAudioClient) {
            *ppv = static_cast<IAudioClient*>(new AudioClient(endpoint_));
            return S_OK;
        }
        if (iid == IID_IAudioEndpointVolume) {
            *ppv = static_cast<IAudioEndpointVolume*>(new EndpointVolume(endpoint_));
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        if (!store)
            return E_POINTER;
        *store = nullptr;
        {
            std::lock_guard guard(card().lock);
            if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_OPEN_PROPERTY_STORE);
                FAILED(hr))
                return hr;
        }
        // Access is checked after the injected failure; only read access is granted.
        if (access != STGM_READ)
            return E_ACCESSDENIED;
        return Hand(new PropertyStore(endpoint_), store);
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (!id)
            return E_POINTER;
        *id = nullptr;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(endpoint_.get(), COMPAT_AUDIO_GET_ID); FAILED(hr))
            return hr;
        *id = TaskCopy(endpoint_->id);
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!state)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        *state = endpoint_->state;
        return S_OK;
    }

private:
    std::shared_ptr<Endpoint> endpoint_;
};

class Collection : public CComObjectRootEx<CComMultiThreadModel>, public IMMDeviceCollection, Live {
public:
    // A snapshot taken at enumeration. Endpoints added later, or whose state changes, do not alter
    // it.
    explicit Collection(std::vector<std::shared_ptr<Endpoint>> items) : items_(std::move(items)) {}
    virtual ~Collection() = default;

    BEGIN_COM_MAP(Collection)
    COM_INTERFACE_ENTRY(IMMDeviceCollection)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(nullptr, COMPAT_AUDIO_GET_COUNT); FAILED(hr))
            return hr;
        *count = UINT(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (!device)
            return E_POINTER;
        *device = nullptr;
        {
            std::lock_guard guard(card().lock);
            // The endpoint, or null when index is out of range, goes to EnterLocked before the
            // range check, so a fault tied to one endpoint can fail just that item.
            if (HRESULT hr = EnterLocked(index < items_.size() ? items_[index].get() : nullptr,
                                         COMPAT_AUDIO_ITEM);
                FAILED(hr))
                return hr;
        }
        if (index >= items_.size())
            return E_INVALIDARG;
        return Hand(new Device(items_[index]), device);
    }

private:
    std::vector<std::shared_ptr<Endpoint>> items_;
};

class Enumerator : public CComObjectRootEx<CComMultiThreadModel>, public IMMDeviceEnumerator, Live {
public:
    virtual ~Enumerator() = default;

    BEGIN_COM_MAP(Enumerator)
    COM_INTERFACE_ENTRY(IMMDeviceEnumerator)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask,
                                                 IMMDeviceCollection** devices) override {
        if (!devices)
            return E_POINTER;
        *devices = nullptr;
        std::vector<std::shared_ptr<Endpoint>> items;
        {
            std::lock_guard guard(card().lock);
            if (HRESULT hr = EnterLocked(nullptr, COMPAT_AUDIO_ENUM_ENDPOINTS); FAILED(hr))
                return hr;
            // Flows outside eRender..eAll and mask bits outside DEVICE_STATEMASK_ALL are rejected.
            // A mask of 0 passes but matches nothing, giving an empty collection.
            if (flow < eRender || flow > eAll || (mask & ~DWORD(DEVICE_STATEMASK_ALL)))
                return E_INVALIDARG;
            for (auto& e : card().endpoints) {
                // An endpoint matches if any of its state bits is in the mask.
                if ((flow == eAll || e->flow == flow) && (e->state & mask))
                    items.push_back(e);
            }
        }
        return Hand(new Collection(std::move(items)), devices);
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                      IMMDevice** endpoint) override {
        if (!endpoint)
            return E_POINTER;
        *endpoint = nullptr;
        std::shared_ptr<Endpoint> found;
        {
            std::lock_guard guard(card().lock);
            if (HRESULT hr = EnterLocked(nullptr, COMPAT_AUDIO_GET_DEFAULT); FAILED(hr))
                return hr;
            // role is validated but ignored: every role gets the flow's single default.
            if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications)
                return E_INVALIDARG;
            found = FindLocked(card().default_id[flow]);
            // A default that is missing or not active reads as no default.
            if (!found || found->state != DEVICE_STATE_ACTIVE)
                return E_NOTFOUND;
        }
        return Hand(new Device(std::move(found)), endpoint);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!id || !device)
            return E_POINTER;
        *device = nullptr;
        std::shared_ptr<Endpoint> found;
        {
            std::lock_guard guard(card().lock);
            if (HRESULT hr = EnterLocked(nullptr, COMPAT_AUDIO_GET_DEVICE); FAILED(hr))
                return hr;
            // Finds an endpoint in any state, unlike the default lookup.
            found = FindLocked(std::wstring(id));
            if (!found)
                return E_NOTFOUND;
        }
        return Hand(new Device(std::move(found)), device);
    }
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* c) override {
        // Notifications are never sent; registration only checks for null.
        return c ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* c) override {
        return c ? S_OK : E_POINTER;
    }
};

} // namespace

// Creator used by the class factory. The outer-object argument is ignored.
HRESULT CreateEnumerator(void*, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    {
        std::lock_guard guard(card().lock);
        if (HRESULT hr = EnterLocked(nullptr, COMPAT_AUDIO_CREATE_ENUMERATOR); FAILED(hr))
            return hr;
    }
    auto* object = new Enumerator;
    HRESULT hr = object->QueryInterface(riid, ppv);
    // QueryInterface adds the caller's reference; this Release drops the one held here, so on
    // failure nothing keeps the object.
    object->Release();
    return hr;
}

} // namespace media

MEDIA_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Only the device enumerator class is served.
    if (rclsid != CLSID_MMDeviceEnumerator)
        return CLASS_E_CLASSNOTAVAILABLE;
    // Built once; C++ makes the initialization of a function-local static thread-safe. It is never
    // deleted and is shared by all callers.
    static auto* factory = new ATL::CComClassFactory(&media::CreateEnumerator);
    return factory->QueryInterface(riid, ppv);
}

HRESULT CompatMedia_RegisterAudioClasses(void) {
    // Registers this module's DllGetClassObject as the in-process server for the enumerator class,
    // with the "Both" threading model.
    return CompatWin32_RegisterInprocServer(&CLSID_MMDeviceEnumerator,
                                            reinterpret_cast<void*>(&DllGetClassObject), L"Both");
}

MEDIA_API HRESULT DllRegisterServer(void) {
    // Standard self-registration entry point; does the same registration as
    // CompatMedia_RegisterAudioClasses.
    return CompatMedia_RegisterAudioClasses();
}
