// DirectSound over the simulated sound card: devices and their enumeration,
// circular playback and capture buffers whose cursors follow a device clock,
// capture sources, playback sinks and failure injection.
#include <media/control.h>
#include <media/device_clock.h>
#include <media/dsound.h>

#include <atlcom.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// How far the write cursor leads the play cursor, and the read cursor trails
// the capture cursor, while a buffer runs.
constexpr DWORD kCursorGapMs = 10;

std::atomic<int> g_objects{0};

struct Sink {
    bool active = false;
    std::vector<BYTE> bytes;
    std::string path;
    SNDFILE* file = nullptr;
    bool file_failed = false;

    void Close() {
        if (file != nullptr)
            sf_close(file);
        file = nullptr;
    }
};

struct Device {
    COMPAT_DSOUND_FLOW flow = COMPAT_DSOUND_PLAYBACK;
    GUID guid{};
    std::wstring description;
    std::atomic<UINT> clock{0};
    // Bumped by CompatMedia_LoseDirectSoundBuffers and
    // CompatMedia_TerminateDirectSoundBuffers; each buffer picks the change
    // up at its next call.
    std::atomic<unsigned> lost_generation{0};
    std::atomic<unsigned> terminate_generation{0};

    std::mutex lock; // guards what follows
    std::vector<BYTE> source;
    size_t source_pos = 0;
    bool source_loop = false;
    Sink sink;

    ~Device() { sink.Close(); }

    // `n` bytes of what the device captures next.
    void Capture(BYTE* dst, size_t n) {
        std::lock_guard<std::mutex> guard(lock);
        while (n > 0) {
            if (source_pos >= source.size()) {
                if (!source_loop || source.empty()) {
                    std::memset(dst, 0, n);
                    return;
                }
                source_pos = 0;
            }
            const size_t k = std::min(n, source.size() - source_pos);
            std::memcpy(dst, source.data() + source_pos, k);
            source_pos += k;
            dst += k;
            n -= k;
        }
    }

    // Skips `n` bytes of the capture source.
    void SkipCapture(size_t n) {
        std::lock_guard<std::mutex> guard(lock);
        if (source_loop && !source.empty())
            source_pos = (source_pos + n % source.size()) % source.size();
        else
            source_pos = std::min(source.size(), source_pos + n);
    }

    // Hands `n` played bytes of a buffer of format `format` to the sink.
    void Play(const BYTE* src, size_t n, const WAVEFORMATEX& format) {
        std::lock_guard<std::mutex> guard(lock);
        if (!sink.active)
            return;
        sink.bytes.insert(sink.bytes.end(), src, src + n);
        if (sink.path.empty() || sink.file_failed)
            return;
        if (sink.file == nullptr) {
            SF_INFO info{};
            info.samplerate = static_cast<int>(format.nSamplesPerSec);
            info.channels = format.nChannels;
            info.format =
                SF_FORMAT_WAV | (format.wBitsPerSample == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
            sink.file = sf_open(sink.path.c_str(), SFM_WRITE, &info);
            if (sink.file == nullptr) {
                sink.file_failed = true;
                return;
            }
            sf_command(sink.file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        }
        sf_write_raw(sink.file, src, static_cast<sf_count_t>(n));
    }
};
using DevicePtr = std::shared_ptr<Device>;

struct SoundFailure {
    UINT count = 0;
    HRESULT result = S_OK;
};

const wchar_t* const kPlaybackNames[] = {L"Speakers (Simulated Audio)",
                                         L"Headset Earphone (Simulated USB Audio)"};
const wchar_t* const kCaptureNames[] = {L"Microphone (Simulated Audio)",
                                        L"Headset Microphone (Simulated USB Audio)"};

struct SoundCard {
    std::mutex lock;
    std::vector<DevicePtr> devices[2];
    UINT default_device[2] = {0, 0};
    UINT voice_device[2] = {1, 1};
    SoundFailure failures[COMPAT_DSOUND_CALL_COUNT];
    DWORD next_guid = 0;

    SoundCard() { Reset(); }

    UINT Add(COMPAT_DSOUND_FLOW flow, const wchar_t* description) {
        auto d = std::make_shared<Device>();
        d->flow = flow;
        d->description = description != nullptr ? description : L"";
        // {5D0A11xx-5EED-4D53-8000-00000000000n}: unique within the process.
        d->guid = win32::com_detail::parseGuid("5D0A1100-5EED-4D53-8000-000000000000");
        d->guid.Data1 |= static_cast<DWORD>(flow) << 16;
        const DWORD serial = ++next_guid;
        for (int i = 0; i < 4; i++)
            d->guid.Data4[7 - i] = static_cast<BYTE>(serial >> (8 * i));
        auto& list = devices[flow];
        list.push_back(d);
        if (list.size() == 1) {
            default_device[flow] = 0;
            voice_device[flow] = 0;
        }
        return static_cast<UINT>(list.size() - 1);
    }

    void Reset() {
        for (auto& list : devices) {
            for (auto& d : list) {
                std::lock_guard<std::mutex> guard(d->lock);
                d->sink.Close();
                d->sink = Sink();
            }
            list.clear();
        }
        for (const wchar_t* n : kPlaybackNames)
            Add(COMPAT_DSOUND_PLAYBACK, n);
        for (const wchar_t* n : kCaptureNames)
            Add(COMPAT_DSOUND_CAPTURE, n);
        for (int f = 0; f < 2; f++) {
            default_device[f] = 0;
            voice_device[f] = 1;
        }
        for (auto& f : failures)
            f = SoundFailure();
    }

    DevicePtr Find(COMPAT_DSOUND_FLOW flow, UINT device) {
        return device < devices[flow].size() ? devices[flow][device] : nullptr;
    }

    // The device a GUID names: a device GUID or one of the aliases of this
    // direction; null is the default device.
    DevicePtr Resolve(COMPAT_DSOUND_FLOW flow, const GUID* guid) {
        const bool playback = flow == COMPAT_DSOUND_PLAYBACK;
        UINT index = default_device[flow];
        if (guid == nullptr || *guid == GUID_NULL ||
            *guid == (playback ? DSDEVID_DefaultPlayback : DSDEVID_DefaultCapture)) {
            index = default_device[flow];
        } else if (*guid ==
                   (playback ? DSDEVID_DefaultVoicePlayback : DSDEVID_DefaultVoiceCapture)) {
            index = voice_device[flow];
        } else {
            for (const auto& d : devices[flow]) {
                if (d->guid == *guid)
                    return d;
            }
            return nullptr;
        }
        return Find(flow, index);
    }
};

SoundCard& soundCard() {
    static SoundCard c;
    return c;
}

// An injected failure of `call`, consumed; S_OK when none.
HRESULT Injected(COMPAT_DSOUND_CALL call) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    SoundFailure& f = c.failures[call];
    if (f.count == 0)
        return S_OK;
    f.count--;
    return f.result;
}

// What every creating call checks first: an injected failure, the out
// pointer (cleared) and aggregation, which no object supports.
template <class I> HRESULT Creating(COMPAT_DSOUND_CALL call, I** out, LPUNKNOWN outer) {
    if (const HRESULT hr = Injected(call))
        return hr;
    if (out == nullptr)
        return DSERR_INVALIDPARAM;
    *out = nullptr;
    return outer != nullptr ? DSERR_NOAGGREGATION : S_OK;
}

bool ValidPcm(const WAVEFORMATEX* f) {
    if (f == nullptr || f->wFormatTag != WAVE_FORMAT_PCM)
        return false;
    if (f->nChannels == 0 || f->nSamplesPerSec == 0)
        return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16)
        return false;
    return f->nBlockAlign == f->nChannels * f->wBitsPerSample / 8 &&
           f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
}

HRESULT CopyFormat(const WAVEFORMATEX& format, LPWAVEFORMATEX out, DWORD size, LPDWORD written) {
    if (out == nullptr && written == nullptr)
        return DSERR_INVALIDPARAM;
    if (out != nullptr) {
        if (size < sizeof(WAVEFORMATEX))
            return DSERR_INVALIDPARAM;
        *out = format;
        out->cbSize = 0;
    }
    if (written != nullptr)
        *written = sizeof(WAVEFORMATEX);
    return DS_OK;
}

// The COM object base of this file: reference count, QueryInterface over
// the class's entries (with the buffer-query failure for buffers) and the
// count of live objects.
template <class Derived, class Interface>
class Object : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public Interface {
public:
    Object() { g_objects++; }
    virtual ~Object() { g_objects--; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (Derived::kIsBuffer && ppv != nullptr) {
            if (const HRESULT hr = Injected(COMPAT_DSOUND_QUERY_BUFFER)) {
                *ppv = nullptr;
                return hr;
            }
        }
        Derived* self = static_cast<Derived*>(this);
        return this->InternalQueryInterface(self, Derived::Entries(), iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = this->InternalRelease();
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }
};

// The circular array of a buffer and its cursor. Positions count frames
// since the buffer was made (they never wrap); the cursor is a position
// modulo the buffer's frames. Every operation first brings the buffer up to
// the device clock's time: a playback buffer hands what passed its play
// cursor to the device's sink, a capture buffer takes what its device
// captured into the array.
class Ring {
public:
    Ring(DevicePtr device, const WAVEFORMATEX& format, DWORD bytes)
        : device_(std::move(device)), format_(format), data_(bytes, 0),
          frames_(bytes / format.nBlockAlign), gap_(format.nSamplesPerSec * kCursorGapMs / 1000) {
        if (format_.wBitsPerSample == 8)
            std::fill(data_.begin(), data_.end(), BYTE(0x80));
    }

    std::mutex& lock() { return lock_; }
    Device& device() { return *device_; }
    const WAVEFORMATEX& format() const { return format_; }
    DWORD bytes() const { return static_cast<DWORD>(data_.size()); }
    bool running() const { return running_; }
    bool looping() const { return looping_; }

    // Brings the buffer to the clock's time; returns the position.
    ULONGLONG Advance() {
        ULONGLONG now = pos_;
        if (running_) {
            // A clock reset while the buffer runs starts its count afresh.
            const ULONGLONG frames = Frames();
            anchor_ = std::min(anchor_, frames);
            now = pos_ + (frames - anchor_);
            if (!looping_) {
                const ULONGLONG end = (pos_ / frames_ + 1) * frames_;
                if (now >= end) {
                    now = end;
                    running_ = false;
                }
            }
        }
        if (now > done_) {
            if (device_->flow == COMPAT_DSOUND_PLAYBACK)
                Emit(done_, now);
            else
                Fill(done_, now);
            done_ = now;
        }
        if (!running_)
            pos_ = now;
        return now;
    }

    void Start(bool looping) {
        const ULONGLONG now = Advance();
        pos_ = now;
        anchor_ = Frames();
        run_start_ = now;
        running_ = true;
        looping_ = looping;
    }

    void Stop() {
        pos_ = Advance();
        running_ = false;
    }

    // Moves the cursor to byte `offset` (within the buffer).
    void SetCursor(DWORD offset) {
        const ULONGLONG now = Advance();
        const ULONGLONG target = now - now % frames_ + offset / format_.nBlockAlign;
        pos_ = target;
        done_ = target;
        run_start_ = target;
        anchor_ = Frames();
    }

    DWORD Cursor(ULONGLONG pos) const {
        return static_cast<DWORD>((pos % frames_) * format_.nBlockAlign);
    }
    // The write cursor of a playback buffer.
    DWORD Lead(ULONGLONG pos) const { return Cursor(running_ ? pos + gap_ : pos); }
    // The read cursor of a capture buffer.
    DWORD Trail(ULONGLONG pos) const {
        return Cursor(running_ ? pos - std::min<ULONGLONG>(pos - run_start_, gap_) : pos);
    }

    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2) {
        const DWORD size = this->bytes();
        if (p1 == nullptr || n1 == nullptr || offset >= size || bytes == 0 || bytes > size)
            return DSERR_INVALIDPARAM;
        const DWORD first = std::min(bytes, size - offset);
        *p1 = data_.data() + offset;
        *n1 = first;
        if (p2 != nullptr)
            *p2 = first < bytes ? data_.data() : nullptr;
        if (n2 != nullptr)
            *n2 = first < bytes ? bytes - first : 0;
        return DS_OK;
    }

    HRESULT Unlock(LPVOID p1, DWORD n1, LPVOID p2, DWORD n2) const {
        const BYTE* begin = data_.data();
        const BYTE* end = begin + data_.size();
        const BYTE* a = static_cast<const BYTE*>(p1);
        if (a == nullptr || a < begin || a >= end || n1 > static_cast<size_t>(end - a))
            return DSERR_INVALIDPARAM;
        if (p2 != nullptr && (p2 != begin || n2 > data_.size()))
            return DSERR_INVALIDPARAM;
        return DS_OK;
    }

private:
    ULONGLONG Frames() const {
        return CompatMedia_DeviceClockFrames(device_->clock.load(), format_.nSamplesPerSec);
    }

    // Calls `f`(byte offset, byte count) for the array's stretches of
    // positions [from, to).
    template <class F> void Stretches(ULONGLONG from, ULONGLONG to, F f) {
        while (from < to) {
            const ULONGLONG at = from % frames_;
            const ULONGLONG n = std::min(to - from, frames_ - at);
            f(static_cast<size_t>(at * format_.nBlockAlign),
              static_cast<size_t>(n * format_.nBlockAlign));
            from += n;
        }
    }

    void Emit(ULONGLONG from, ULONGLONG to) {
        Stretches(from, to,
                  [this](size_t at, size_t n) { device_->Play(data_.data() + at, n, format_); });
    }

    void Fill(ULONGLONG from, ULONGLONG to) {
        if (to - from > frames_) {
            device_->SkipCapture(static_cast<size_t>((to - from - frames_) * format_.nBlockAlign));
            from = to - frames_;
        }
        Stretches(from, to,
                  [this](size_t at, size_t n) { device_->Capture(data_.data() + at, n); });
    }

    std::mutex lock_;
    DevicePtr device_;
    WAVEFORMATEX format_;
    std::vector<BYTE> data_;
    ULONGLONG frames_;
    ULONGLONG gap_;
    bool running_ = false;
    bool looping_ = false;
    ULONGLONG pos_ = 0;       // position when stopped, at the start when running
    ULONGLONG anchor_ = 0;    // clock frames at the start
    ULONGLONG done_ = 0;      // positions already played or captured
    ULONGLONG run_start_ = 0; // position at the start
};

// A new buffer of class T on `device`, of a PCM format and a size in whole
// frames.
template <class T, class I>
HRESULT MakeRingBuffer(const DevicePtr& device, const WAVEFORMATEX* format, DWORD bytes, I** out) {
    if (format == nullptr)
        return DSERR_INVALIDPARAM;
    if (!ValidPcm(format))
        return DSERR_BADFORMAT;
    if (bytes < DSBSIZE_MIN || bytes > DSBSIZE_MAX || bytes % format->nBlockAlign != 0)
        return DSERR_INVALIDPARAM;
    WAVEFORMATEX f = *format;
    f.cbSize = 0;
    *out = new (std::nothrow) T(device, f, bytes);
    return *out != nullptr ? DS_OK : DSERR_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// Playback
// ---------------------------------------------------------------------------

// What a DirectSound object and its primary buffers share.
struct PlaybackState {
    DevicePtr device;
    std::atomic<DWORD> level{0};
};

class PrimaryBuffer : public Object<PrimaryBuffer, IDirectSoundBuffer> {
public:
    static constexpr bool kIsBuffer = true;
    static const ATL::_ATL_INTMAP_ENTRY* Entries() {
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
            {&IID_IDirectSoundBuffer, offsetofclass(IDirectSoundBuffer, PrimaryBuffer)},
            {nullptr, 0}};
        return entries;
    }

    explicit PrimaryBuffer(std::shared_ptr<PlaybackState> state) : state_(std::move(state)) {
        // The output format before anyone sets one.
        format_ = {WAVE_FORMAT_PCM, 2, 22050, 44100, 2, 8, 0};
    }

    STDMETHODIMP GetCurrentPosition(LPDWORD play, LPDWORD write) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_GET_POSITION))
            return hr;
        if (play != nullptr)
            *play = 0;
        if (write != nullptr)
            *write = 0;
        return DS_OK;
    }
    STDMETHODIMP GetFormat(LPWAVEFORMATEX f, DWORD size, LPDWORD written) override {
        std::lock_guard<std::mutex> guard(lock_);
        return CopyFormat(format_, f, size, written);
    }
    STDMETHODIMP GetStatus(LPDWORD status) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_GET_STATUS))
            return hr;
        if (status == nullptr)
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(lock_);
        *status = playing_ ? DSBSTATUS_PLAYING | DSBSTATUS_LOOPING : 0;
        return DS_OK;
    }
    STDMETHODIMP Lock(DWORD, DWORD, LPVOID*, LPDWORD, LPVOID*, LPDWORD, DWORD) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_LOCK))
            return hr;
        return DSERR_PRIOLEVELNEEDED; // only at DSSCL_WRITEPRIMARY, which is not simulated
    }
    STDMETHODIMP Play(DWORD reserved, DWORD, DWORD flags) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_START))
            return hr;
        if (reserved != 0 || !(flags & DSBPLAY_LOOPING))
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(lock_);
        playing_ = true;
        return DS_OK;
    }
    STDMETHODIMP SetCurrentPosition(DWORD) override { return DSERR_INVALIDCALL; }
    STDMETHODIMP SetFormat(LPCWAVEFORMATEX f) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_SET_FORMAT))
            return hr;
        if (state_->level.load() < DSSCL_PRIORITY)
            return DSERR_PRIOLEVELNEEDED;
        if (f == nullptr)
            return DSERR_INVALIDPARAM;
        if (!ValidPcm(f))
            return DSERR_BADFORMAT;
        std::lock_guard<std::mutex> guard(lock_);
        format_ = *f;
        format_.cbSize = 0;
        return DS_OK;
    }
    STDMETHODIMP Stop() override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_STOP))
            return hr;
        std::lock_guard<std::mutex> guard(lock_);
        playing_ = false;
        return DS_OK;
    }
    STDMETHODIMP Unlock(LPVOID, DWORD, LPVOID, DWORD) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_UNLOCK))
            return hr;
        return DSERR_INVALIDCALL;
    }
    STDMETHODIMP Restore() override { return DS_OK; }

private:
    std::shared_ptr<PlaybackState> state_;
    std::mutex lock_;
    WAVEFORMATEX format_;
    bool playing_ = false;
};

// What playback and capture buffers share: their ring, cursors, format,
// locks and stopping. Derived supplies Sync (bring the buffer to the
// clock's time, returning the position), Other (the second cursor at a
// position) and Prepare (refuse a lock or settle its offset and size).
template <class Derived, class Interface> class RingObject : public Object<Derived, Interface> {
public:
    static constexpr bool kIsBuffer = true;

    RingObject(DevicePtr device, const WAVEFORMATEX& format, DWORD bytes)
        : ring_(std::move(device), format, bytes) {}

    STDMETHODIMP GetCurrentPosition(LPDWORD own, LPDWORD other) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_GET_POSITION))
            return hr;
        if (own == nullptr && other == nullptr)
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(ring_.lock());
        const ULONGLONG pos = self()->Sync();
        if (own != nullptr)
            *own = ring_.Cursor(pos);
        if (other != nullptr)
            *other = self()->Other(pos);
        return DS_OK;
    }
    STDMETHODIMP GetFormat(LPWAVEFORMATEX f, DWORD size, LPDWORD written) override {
        return CopyFormat(ring_.format(), f, size, written);
    }
    STDMETHODIMP Lock(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2,
                      DWORD flags) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_LOCK))
            return hr;
        std::lock_guard<std::mutex> guard(ring_.lock());
        const ULONGLONG pos = self()->Sync();
        if (const HRESULT hr = self()->Prepare(pos, flags, &offset, &bytes))
            return hr;
        return ring_.Lock(offset, bytes, p1, n1, p2, n2);
    }
    STDMETHODIMP Stop() override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_STOP))
            return hr;
        std::lock_guard<std::mutex> guard(ring_.lock());
        self()->Sync();
        ring_.Stop();
        return DS_OK;
    }
    STDMETHODIMP Unlock(LPVOID p1, DWORD n1, LPVOID p2, DWORD n2) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_UNLOCK))
            return hr;
        std::lock_guard<std::mutex> guard(ring_.lock());
        return ring_.Unlock(p1, n1, p2, n2);
    }

protected:
    Derived* self() { return static_cast<Derived*>(this); }

    Ring ring_;
};

class SecondaryBuffer : public RingObject<SecondaryBuffer, IDirectSoundBuffer8> {
public:
    static const ATL::_ATL_INTMAP_ENTRY* Entries() {
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
            {&IID_IDirectSoundBuffer, offsetofclass(IDirectSoundBuffer8, SecondaryBuffer)},
            {&IID_IDirectSoundBuffer8, offsetofclass(IDirectSoundBuffer8, SecondaryBuffer)},
            {nullptr, 0}};
        return entries;
    }

    SecondaryBuffer(DevicePtr device, const WAVEFORMATEX& format, DWORD bytes)
        : RingObject(std::move(device), format, bytes) {
        lost_seen_ = ring_.device().lost_generation.load();
        terminate_seen_ = ring_.device().terminate_generation.load();
    }

    STDMETHODIMP GetStatus(LPDWORD status) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_GET_STATUS))
            return hr;
        if (status == nullptr)
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(ring_.lock());
        Sync();
        DWORD s = 0;
        if (ring_.running())
            s |= DSBSTATUS_PLAYING | (ring_.looping() ? DSBSTATUS_LOOPING : 0);
        if (lost_)
            s |= DSBSTATUS_BUFFERLOST;
        if (terminated_)
            s |= DSBSTATUS_TERMINATED;
        *status = s;
        return DS_OK;
    }
    STDMETHODIMP Play(DWORD reserved, DWORD, DWORD flags) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_START))
            return hr;
        if (reserved != 0)
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(ring_.lock());
        Sync();
        if (lost_)
            return DSERR_BUFFERLOST;
        terminated_ = false;
        ring_.Start((flags & DSBPLAY_LOOPING) != 0);
        return DS_OK;
    }
    STDMETHODIMP SetCurrentPosition(DWORD position) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_SET_POSITION))
            return hr;
        std::lock_guard<std::mutex> guard(ring_.lock());
        Sync();
        if (position >= ring_.bytes())
            return DSERR_INVALIDPARAM;
        ring_.SetCursor(position);
        return DS_OK;
    }
    STDMETHODIMP SetFormat(LPCWAVEFORMATEX) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_SET_FORMAT))
            return hr;
        return DSERR_INVALIDCALL; // a secondary buffer's format is fixed
    }
    STDMETHODIMP Restore() override {
        std::lock_guard<std::mutex> guard(ring_.lock());
        Sync();
        lost_ = false;
        return DS_OK;
    }

    // Takes over the device's lose and terminate events, then advances.
    ULONGLONG Sync() {
        Device& d = ring_.device();
        const unsigned lost = d.lost_generation.load();
        const unsigned terminated = d.terminate_generation.load();
        if (lost != lost_seen_ || terminated != terminate_seen_) {
            ring_.Stop();
            lost_ = lost_ || lost != lost_seen_;
            terminated_ = terminated_ || terminated != terminate_seen_;
            lost_seen_ = lost;
            terminate_seen_ = terminated;
        }
        return ring_.Advance();
    }
    // The write cursor.
    DWORD Other(ULONGLONG pos) const { return ring_.Lead(pos); }
    HRESULT Prepare(ULONGLONG pos, DWORD flags, DWORD* offset, DWORD* bytes) const {
        if (lost_)
            return DSERR_BUFFERLOST;
        if (flags & DSBLOCK_FROMWRITECURSOR)
            *offset = ring_.Lead(pos);
        if (flags & DSBLOCK_ENTIREBUFFER)
            *bytes = ring_.bytes();
        return DS_OK;
    }

private:
    unsigned lost_seen_ = 0;
    unsigned terminate_seen_ = 0;
    bool lost_ = false;
    bool terminated_ = false;
};

class DirectSound : public Object<DirectSound, IDirectSound8> {
public:
    static constexpr bool kIsBuffer = false;
    static const ATL::_ATL_INTMAP_ENTRY* Entries() {
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
            {&IID_IDirectSound8, offsetofclass(IDirectSound8, DirectSound)},
            {&IID_IDirectSound, offsetofclass(IDirectSound8, DirectSound)},
            {nullptr, 0}};
        return entries;
    }

    explicit DirectSound(DevicePtr device) : state_(std::make_shared<PlaybackState>()) {
        state_->device = std::move(device);
    }

    STDMETHODIMP CreateSoundBuffer(LPCDSBUFFERDESC desc, IDirectSoundBuffer** out,
                                   LPUNKNOWN outer) override {
        if (const HRESULT hr = Creating(COMPAT_DSOUND_CREATE_BUFFER, out, outer))
            return hr;
        if (desc == nullptr || desc->dwSize != sizeof(DSBUFFERDESC))
            return DSERR_INVALIDPARAM;
        if (state_->level.load() == 0)
            return DSERR_PRIOLEVELNEEDED;
        if (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) {
            if (desc->dwBufferBytes != 0 || desc->lpwfxFormat != nullptr)
                return DSERR_INVALIDPARAM;
            *out = new (std::nothrow) PrimaryBuffer(state_);
            return *out != nullptr ? DS_OK : DSERR_OUTOFMEMORY;
        }
        return MakeRingBuffer<SecondaryBuffer>(state_->device, desc->lpwfxFormat,
                                               desc->dwBufferBytes, out);
    }

    STDMETHODIMP SetCooperativeLevel(HWND hwnd, DWORD level) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_SET_COOPERATIVE_LEVEL))
            return hr;
        if (hwnd == nullptr || level < DSSCL_NORMAL || level > DSSCL_WRITEPRIMARY)
            return DSERR_INVALIDPARAM;
        state_->level = level;
        return DS_OK;
    }

private:
    std::shared_ptr<PlaybackState> state_;
};

// ---------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------

class CaptureBuffer : public RingObject<CaptureBuffer, IDirectSoundCaptureBuffer8> {
public:
    static const ATL::_ATL_INTMAP_ENTRY* Entries() {
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
            {&IID_IDirectSoundCaptureBuffer,
             offsetofclass(IDirectSoundCaptureBuffer8, CaptureBuffer)},
            {&IID_IDirectSoundCaptureBuffer8,
             offsetofclass(IDirectSoundCaptureBuffer8, CaptureBuffer)},
            {nullptr, 0}};
        return entries;
    }

    CaptureBuffer(DevicePtr device, const WAVEFORMATEX& format, DWORD bytes)
        : RingObject(std::move(device), format, bytes) {}

    STDMETHODIMP GetStatus(LPDWORD status) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_GET_STATUS))
            return hr;
        if (status == nullptr)
            return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(ring_.lock());
        Sync();
        *status =
            ring_.running() ? DSCBSTATUS_CAPTURING | (ring_.looping() ? DSCBSTATUS_LOOPING : 0) : 0;
        return DS_OK;
    }
    STDMETHODIMP Start(DWORD flags) override {
        if (const HRESULT hr = Injected(COMPAT_DSOUND_START))
            return hr;
        std::lock_guard<std::mutex> guard(ring_.lock());
        Sync();
        if (!ring_.running())
            ring_.Start((flags & DSCBSTART_LOOPING) != 0);
        return DS_OK;
    }

    ULONGLONG Sync() { return ring_.Advance(); }
    // The read cursor.
    DWORD Other(ULONGLONG pos) const { return ring_.Trail(pos); }
    HRESULT Prepare(ULONGLONG, DWORD flags, DWORD*, DWORD* bytes) const {
        if (flags & DSCBLOCK_ENTIREBUFFER)
            *bytes = ring_.bytes();
        return DS_OK;
    }
};

class DirectSoundCapture : public Object<DirectSoundCapture, IDirectSoundCapture8> {
public:
    static constexpr bool kIsBuffer = false;
    static const ATL::_ATL_INTMAP_ENTRY* Entries() {
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
            {&IID_IDirectSoundCapture, offsetofclass(IDirectSoundCapture, DirectSoundCapture)},
            {nullptr, 0}};
        return entries;
    }

    explicit DirectSoundCapture(DevicePtr device) : device_(std::move(device)) {}

    STDMETHODIMP CreateCaptureBuffer(LPCDSCBUFFERDESC desc, IDirectSoundCaptureBuffer** out,
                                     LPUNKNOWN outer) override {
        if (const HRESULT hr = Creating(COMPAT_DSOUND_CREATE_BUFFER, out, outer))
            return hr;
        if (desc == nullptr || desc->dwSize != sizeof(DSCBUFFERDESC))
            return DSERR_INVALIDPARAM;
        return MakeRingBuffer<CaptureBuffer>(device_, desc->lpwfxFormat, desc->dwBufferBytes, out);
    }

private:
    DevicePtr device_;
};

HRESULT Enumerate(COMPAT_DSOUND_FLOW flow, LPDSENUMCALLBACKW callback, LPVOID context) {
    if (const HRESULT hr = Injected(COMPAT_DSOUND_ENUMERATE))
        return hr;
    if (callback == nullptr)
        return DSERR_INVALIDPARAM;
    std::vector<DevicePtr> devices;
    {
        SoundCard& c = soundCard();
        std::lock_guard<std::mutex> guard(c.lock);
        devices = c.devices[flow];
    }
    if (devices.empty())
        return DS_OK;
    const wchar_t* primary =
        flow == COMPAT_DSOUND_PLAYBACK ? L"Primary Sound Driver" : L"Primary Sound Capture Driver";
    if (!callback(nullptr, primary, L"", context))
        return DS_OK;
    for (const auto& d : devices) {
        GUID guid = d->guid;
        if (!callback(&guid, d->description.c_str(), L"simaudio.sys", context))
            break;
    }
    return DS_OK;
}

template <class T, class I>
HRESULT Create(COMPAT_DSOUND_FLOW flow, LPCGUID guid, I** out, LPUNKNOWN outer) {
    if (const HRESULT hr = Creating(COMPAT_DSOUND_CREATE, out, outer))
        return hr;
    DevicePtr device;
    {
        SoundCard& c = soundCard();
        std::lock_guard<std::mutex> guard(c.lock);
        device = c.Resolve(flow, guid);
    }
    if (device == nullptr)
        return DSERR_NODRIVER;
    *out = new (std::nothrow) T(std::move(device));
    return *out != nullptr ? DS_OK : DSERR_OUTOFMEMORY;
}

} // namespace

HRESULT WINAPI DirectSoundCreate8(LPCGUID guid, LPDIRECTSOUND8* out, LPUNKNOWN outer) {
    return Create<DirectSound>(COMPAT_DSOUND_PLAYBACK, guid, out, outer);
}

HRESULT WINAPI DirectSoundCaptureCreate8(LPCGUID guid, LPDIRECTSOUNDCAPTURE8* out,
                                         LPUNKNOWN outer) {
    return Create<DirectSoundCapture>(COMPAT_DSOUND_CAPTURE, guid, out, outer);
}

HRESULT WINAPI DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context) {
    return Enumerate(COMPAT_DSOUND_PLAYBACK, callback, context);
}

HRESULT WINAPI DirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context) {
    return Enumerate(COMPAT_DSOUND_CAPTURE, callback, context);
}

HRESULT WINAPI GetDeviceID(LPCGUID src, LPGUID dest) {
    if (const HRESULT hr = Injected(COMPAT_DSOUND_GET_DEVICE_ID))
        return hr;
    if (src == nullptr || dest == nullptr)
        return DSERR_INVALIDPARAM;
    COMPAT_DSOUND_FLOW flow;
    if (*src == DSDEVID_DefaultPlayback || *src == DSDEVID_DefaultVoicePlayback) {
        flow = COMPAT_DSOUND_PLAYBACK;
    } else if (*src == DSDEVID_DefaultCapture || *src == DSDEVID_DefaultVoiceCapture) {
        flow = COMPAT_DSOUND_CAPTURE;
    } else {
        *dest = *src;
        return DS_OK;
    }
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Resolve(flow, src);
    if (d == nullptr)
        return DSERR_NODRIVER;
    *dest = d->guid;
    return DS_OK;
}

void CompatMedia_ResetDirectSound(void) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    c.Reset();
}

void CompatMedia_ClearDirectSoundDevices(COMPAT_DSOUND_FLOW flow) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    c.devices[flow == COMPAT_DSOUND_CAPTURE].clear();
}

UINT CompatMedia_AddDirectSoundDevice(COMPAT_DSOUND_FLOW flow, LPCWSTR description) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.Add(flow == COMPAT_DSOUND_CAPTURE ? COMPAT_DSOUND_CAPTURE : COMPAT_DSOUND_PLAYBACK,
                 description);
}

BOOL CompatMedia_SetDefaultDirectSoundDevice(COMPAT_DSOUND_FLOW flow, BOOL voice, UINT device) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const int f = flow == COMPAT_DSOUND_CAPTURE;
    if (device >= c.devices[f].size())
        return FALSE;
    (voice ? c.voice_device : c.default_device)[f] = device;
    return TRUE;
}

BOOL CompatMedia_SetDirectSoundDeviceClock(COMPAT_DSOUND_FLOW flow, UINT device, UINT clock) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Find(
        flow == COMPAT_DSOUND_CAPTURE ? COMPAT_DSOUND_CAPTURE : COMPAT_DSOUND_PLAYBACK, device);
    if (d == nullptr || clock >= COMPAT_DEVICE_CLOCK_COUNT)
        return FALSE;
    d->clock = clock;
    return TRUE;
}

BOOL CompatMedia_SetDirectSoundCaptureSource(UINT device, const void* bytes, UINT count,
                                             BOOL loop) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Find(COMPAT_DSOUND_CAPTURE, device);
    if (d == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> device_guard(d->lock);
    const BYTE* b = static_cast<const BYTE*>(bytes);
    d->source.assign(b, b == nullptr ? b : b + count);
    d->source_pos = 0;
    d->source_loop = loop != FALSE;
    return TRUE;
}

BOOL CompatMedia_SetDirectSoundPlaybackSink(UINT device, LPCSTR wavPath) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Find(COMPAT_DSOUND_PLAYBACK, device);
    if (d == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> device_guard(d->lock);
    d->sink.Close();
    d->sink = Sink();
    d->sink.active = true;
    if (wavPath != nullptr)
        d->sink.path = wavPath;
    return TRUE;
}

UINT CompatMedia_GetDirectSoundPlayedBytes(UINT device, void* buffer, UINT size) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Find(COMPAT_DSOUND_PLAYBACK, device);
    if (d == nullptr)
        return 0;
    std::lock_guard<std::mutex> device_guard(d->lock);
    const auto& kept = d->sink.bytes;
    if (buffer != nullptr)
        std::memcpy(buffer, kept.data(), std::min<size_t>(size, kept.size()));
    return static_cast<UINT>(kept.size());
}

BOOL CompatMedia_LoseDirectSoundBuffers(UINT device) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Find(COMPAT_DSOUND_PLAYBACK, device);
    if (d == nullptr)
        return FALSE;
    d->lost_generation++;
    return TRUE;
}

BOOL CompatMedia_TerminateDirectSoundBuffers(UINT device) {
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    const DevicePtr d = c.Find(COMPAT_DSOUND_PLAYBACK, device);
    if (d == nullptr)
        return FALSE;
    d->terminate_generation++;
    return TRUE;
}

void CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_CALL call, UINT count, HRESULT result) {
    if (call < 0 || call >= COMPAT_DSOUND_CALL_COUNT)
        return;
    SoundCard& c = soundCard();
    std::lock_guard<std::mutex> guard(c.lock);
    c.failures[call].count = count;
    c.failures[call].result = result;
}

UINT CompatMedia_DirectSoundObjects(void) {
    return static_cast<UINT>(g_objects.load());
}
