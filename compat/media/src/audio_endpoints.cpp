// The simulated audio endpoints: their table, sources, sinks, faults and controls.
#include "audio_endpoints.h"

#include <ksmedia.h>
#include <win32/control.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace media {

std::atomic<LONG> g_live_objects{0};

namespace {

// What the memory sink keeps of a render endpoint's output.
constexpr size_t kRenderedLimit = size_t(64) << 20;
// Seconds of played audio kept for loopback captures.
constexpr uint64_t kHistorySeconds = 2;

WAVEFORMATEXTENSIBLE FloatStereo48k() {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = 8;
    f.Format.nAvgBytesPerSec = 48000 * 8;
    f.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

BOOL AddLocked(Card& c, const COMPAT_AUDIO_ENDPOINT* endpoint);

// The first channel of a sound file at `rate` frames per second; empty
// when it cannot be read or has another rate. A relative path is taken
// from the machine root.
std::vector<float> ReadSoundFile(const std::string& name, int rate) {
    std::vector<float> samples;
    if (name.empty())
        return samples;
    const std::string path =
        name[0] == '/' ? name : std::string(CompatWin32_MachineRoot()) + "/" + name;
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return samples;
    if (info.samplerate == rate && info.channels > 0 && info.frames > 0) {
        std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
        const sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
        for (sf_count_t i = 0; i < got; ++i)
            samples.push_back(frames[size_t(i) * size_t(info.channels)]);
    }
    sf_close(file);
    return samples;
}

// The machine's microphone (machine.conf, see <media/endpoint_control.h>):
// the default capture endpoint hears the default render endpoint through
// the echo path, plus the near-end sound.
void ApplyMachineMicrophone(Card& c) {
    const char* echo = CompatWin32_MachineSetting("audio.microphone.echo_path", nullptr);
    const char* near = CompatWin32_MachineSetting("audio.microphone.near_end", nullptr);
    if (!echo && !near)
        return;
    // Runs while the card is made: its own table, not card()'s.
    std::shared_ptr<Endpoint> mic, speaker;
    for (auto& e : c.endpoints) {
        if (e->id == c.default_id[eCapture])
            mic = e;
        if (e->id == c.default_id[eRender])
            speaker = e;
    }
    if (!mic || !speaker)
        return;
    const int rate = int(mic->format().nSamplesPerSec);
    mic->loopback_render = speaker->id_utf8;
    mic->reversed_impulse = ReadSoundFile(echo ? echo : "", rate);
    std::reverse(mic->reversed_impulse.begin(), mic->reversed_impulse.end());
    mic->near_end = ReadSoundFile(near ? near : "", rate);
    mic->near_pos = 0;
    mic->loop_near =
        std::string(CompatWin32_MachineSetting("audio.microphone.near_end_loop", "")) == "true";
    mic->source = Endpoint::Source::kLoopback;
}

void AddDefaults(Card& c) {
    const WAVEFORMATEXTENSIBLE mix = FloatStereo48k();
    const COMPAT_AUDIO_ENDPOINT defaults[] = {
        {"{0.0.0.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a01}", "Speakers (Simulated Audio)",
         eRender, DEVICE_STATE_ACTIVE, TRUE, &mix.Format, 0, 0},
        {"{0.0.1.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a02}", "Microphone (Simulated Audio)",
         eCapture, DEVICE_STATE_ACTIVE, TRUE, &mix.Format, 0, 0},
    };
    for (const COMPAT_AUDIO_ENDPOINT& e : defaults)
        AddLocked(c, &e);
    ApplyMachineMicrophone(c);
}

void ClearLocked(Card& c) {
    for (auto& e : c.endpoints) {
        if (e->file) {
            std::fclose(e->file);
            e->file = nullptr;
        }
    }
    c.endpoints.clear();
    c.default_id[0].clear();
    c.default_id[1].clear();
    c.faults.clear();
    std::fill(std::begin(c.calls), std::end(c.calls), 0);
}

bool ValidFormat(const WAVEFORMATEX& f) {
    return f.nChannels > 0 && f.nSamplesPerSec > 0 && f.wBitsPerSample % 8 == 0 &&
           f.wBitsPerSample > 0 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
           (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize >= WAVEFORMATEXTENSIBLE_EXTRA);
}

BOOL AddLocked(Card& c, const COMPAT_AUDIO_ENDPOINT* endpoint) {
    if (!endpoint || !endpoint->id || !*endpoint->id ||
        (endpoint->flow != eRender && endpoint->flow != eCapture))
        return FALSE;
    auto e = std::make_shared<Endpoint>();
    e->id = Widen(endpoint->id);
    e->id_utf8 = endpoint->id;
    e->name = Widen(endpoint->friendlyName);
    e->flow = endpoint->flow;
    e->state = endpoint->state;
    e->clock = endpoint->clock;
    if (endpoint->period > 0)
        e->period = endpoint->period;
    const WAVEFORMATEXTENSIBLE fallback = FloatStereo48k();
    const WAVEFORMATEX* mix = endpoint->mixFormat ? endpoint->mixFormat : &fallback.Format;
    if (!ValidFormat(*mix))
        return FALSE;
    const BYTE* raw = reinterpret_cast<const BYTE*>(mix);
    e->mix.assign(raw, raw + sizeof(WAVEFORMATEX) + mix->cbSize);
    if (e->PeriodFrames() == 0)
        return FALSE;
    for (auto& other : c.endpoints) {
        if (other->id == e->id)
            return FALSE;
    }
    if (endpoint->defaultCommunications)
        c.default_id[e->flow] = e->id;
    c.endpoints.push_back(std::move(e));
    return TRUE;
}

} // namespace

Card& card() {
    static Card* instance = [] {
        auto* c = new Card; // lives until the process ends
        AddDefaults(*c);
        return c;
    }();
    return *instance;
}

std::wstring Widen(const char* utf8) {
    if (!utf8 || !*utf8)
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
    out.resize(size_t(n - 1));
    return out;
}

SampleKind KindOf(const WAVEFORMATEX& format) {
    bool is_float = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    bool is_pcm = format.wFormatTag == WAVE_FORMAT_PCM;
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        is_float = x.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        is_pcm = x.SubFormat == KSDATAFORMAT_SUBTYPE_PCM;
    }
    if (is_float && format.wBitsPerSample == 32)
        return SampleKind::kFloat32;
    if (is_pcm && format.wBitsPerSample == 16)
        return SampleKind::kInt16;
    if (is_pcm && format.wBitsPerSample == 24)
        return SampleKind::kInt24;
    if (is_pcm && format.wBitsPerSample == 32)
        return SampleKind::kInt32;
    return SampleKind::kUnknown;
}

float ReadFirstChannel(const WAVEFORMATEX& format, const BYTE* frame) {
    switch (KindOf(format)) {
    case SampleKind::kFloat32: {
        float v;
        std::memcpy(&v, frame, 4);
        return v;
    }
    case SampleKind::kInt16: {
        int16_t v;
        std::memcpy(&v, frame, 2);
        return float(v) / 32768.0f;
    }
    case SampleKind::kInt24: {
        const int32_t v =
            int32_t(uint32_t(frame[0]) << 8 | uint32_t(frame[1]) << 16 | uint32_t(frame[2]) << 24);
        return float(v) / 2147483648.0f;
    }
    case SampleKind::kInt32: {
        int32_t v;
        std::memcpy(&v, frame, 4);
        return float(v) / 2147483648.0f;
    }
    default:
        return 0.0f;
    }
}

void WriteAllChannels(const WAVEFORMATEX& format, BYTE* frame, float value) {
    const int bytes = format.wBitsPerSample / 8;
    BYTE sample[4] = {};
    const double clamped = std::clamp(double(value), -1.0, 1.0);
    switch (KindOf(format)) {
    case SampleKind::kFloat32:
        std::memcpy(sample, &value, 4);
        break;
    case SampleKind::kInt16: {
        const int16_t v = int16_t(std::clamp(std::lrint(clamped * 32768.0), -32768L, 32767L));
        std::memcpy(sample, &v, 2);
        break;
    }
    case SampleKind::kInt24:
    case SampleKind::kInt32: {
        const int32_t v = int32_t(
            std::clamp<long long>(std::llrint(clamped * 2147483648.0), INT32_MIN, INT32_MAX));
        if (bytes == 3) {
            sample[0] = BYTE(uint32_t(v) >> 8);
            sample[1] = BYTE(uint32_t(v) >> 16);
            sample[2] = BYTE(uint32_t(v) >> 24);
        } else {
            std::memcpy(sample, &v, 4);
        }
        break;
    }
    default:
        break;
    }
    for (int c = 0; c < format.nChannels; ++c)
        std::memcpy(frame + c * bytes, sample, size_t(std::min(bytes, 4)));
}

namespace {

// A float dot product in eight partial sums, which compilers vectorise.
float Dot(const float* a, const float* b, size_t n) {
    float part[8] = {};
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (size_t j = 0; j < 8; ++j)
            part[j] += a[k + j] * b[k + j];
    float tail = 0.0f;
    for (; k < n; ++k)
        tail += a[k] * b[k];
    return ((part[0] + part[4]) + (part[1] + part[5])) +
           ((part[2] + part[6]) + (part[3] + part[7])) + tail;
}

} // namespace

bool Endpoint::TakeFault(COMPAT_AUDIO_FAULT f) {
    int& left = faults[f];
    if (left == 0)
        return false;
    if (left > 0)
        left--;
    return true;
}

bool Endpoint::Produce(BYTE* out, UINT32 frames, uint64_t first) {
    const WAVEFORMATEX& f = format();
    const size_t bytes = size_t(frames) * f.nBlockAlign;
    switch (source) {
    case Source::kSilence:
        std::memset(out, 0, bytes);
        break;
    case Source::kData: {
        size_t done = 0;
        while (done < bytes) {
            if (data_pos >= data.size()) {
                if (!loop || data.empty()) {
                    std::memset(out + done, 0, bytes - done);
                    break;
                }
                data_pos = 0;
            }
            const size_t n = std::min(bytes - done, data.size() - data_pos);
            std::memcpy(out + done, data.data() + data_pos, n);
            done += n;
            data_pos += n;
        }
        break;
    }
    case Source::kLoopback: {
        std::shared_ptr<Endpoint> render = FindLocked(loopback_render.c_str());
        const uint64_t latency = PeriodFrames();
        // What was played from the impulse's length before the packet on,
        // in one run (frames before the device's start count as silence),
        // so that each sample is one dot product with the reversed impulse.
        const size_t taps = reversed_impulse.size();
        const size_t span = taps + frames;
        std::vector<float> played(span, 0.0f);
        if (render && taps > 0) {
            for (size_t j = 0; j < span; ++j) {
                // device frame first - latency - (taps - 1) + j
                const uint64_t back = latency + taps - 1;
                if (first + j >= back)
                    played[j] = render->PlayedAt(first + j - back);
            }
        }
        for (UINT32 i = 0; i < frames; ++i) {
            float s = Dot(reversed_impulse.data(), played.data() + i, taps);
            if (near_pos >= near_end.size() && loop_near)
                near_pos = 0;
            if (near_pos < near_end.size())
                s += near_end[near_pos++];
            WriteAllChannels(f, out + size_t(i) * f.nBlockAlign, s);
        }
        break;
    }
    }
    if (!TakeFault(COMPAT_AUDIO_SILENT_GARBAGE))
        return false;
    std::memset(out, kGarbage, bytes);
    return true;
}

void Endpoint::Played(const BYTE* played, UINT32 frames, uint64_t first) {
    const WAVEFORMATEX& f = format();
    const size_t bytes = size_t(frames) * f.nBlockAlign;
    if (rendered.size() < kRenderedLimit)
        rendered.insert(rendered.end(), played,
                        played + std::min(bytes, kRenderedLimit - rendered.size()));
    if (file)
        std::fwrite(played, 1, bytes, file);
    if (history.empty())
        history.assign(size_t(kHistorySeconds * f.nSamplesPerSec), 0.0f);
    if (first != history_end)
        history_start = first;
    for (UINT32 i = 0; i < frames; ++i)
        history[(first + i) % history.size()] =
            ReadFirstChannel(f, played + size_t(i) * f.nBlockAlign);
    history_end = first + frames;
}

float Endpoint::PlayedAt(uint64_t frame) const {
    if (history.empty() || frame < history_start || frame >= history_end ||
        history_end - frame > history.size())
        return 0.0f;
    return history[frame % history.size()];
}

HRESULT EnterLocked(Endpoint* endpoint, COMPAT_AUDIO_CALL call) {
    Card& c = card();
    c.calls[call]++;
    if (endpoint)
        endpoint->calls[call]++;
    HRESULT result = S_OK;
    for (CallFault& f : c.faults) {
        if (f.call != call || f.count == 0)
            continue;
        if (!f.id.empty() && (!endpoint || endpoint->id_utf8 != f.id))
            continue;
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        f.count--;
        if (result == S_OK)
            result = f.result;
    }
    return result;
}

std::shared_ptr<Endpoint> FindLocked(const std::wstring& id) {
    for (auto& e : card().endpoints) {
        if (e->id == id)
            return e;
    }
    return nullptr;
}

std::shared_ptr<Endpoint> FindLocked(const char* id_utf8) {
    if (!id_utf8)
        return nullptr;
    for (auto& e : card().endpoints) {
        if (e->id_utf8 == id_utf8)
            return e;
    }
    return nullptr;
}

} // namespace media

using namespace media;

void CompatMedia_ResetAudioEndpoints(void) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    ClearLocked(c);
    AddDefaults(c);
}

void CompatMedia_ClearAudioEndpoints(void) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    ClearLocked(c);
}

BOOL CompatMedia_AddAudioEndpoint(const COMPAT_AUDIO_ENDPOINT* endpoint) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    return AddLocked(c, endpoint);
}

BOOL CompatMedia_SetAudioEndpointState(const char* id, DWORD state) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e)
        return FALSE;
    e->state = state;
    return TRUE;
}

BOOL CompatMedia_SetDefaultAudioEndpoint(EDataFlow flow, const char* id) {
    if (flow != eRender && flow != eCapture)
        return FALSE;
    Card& c = card();
    std::lock_guard guard(c.lock);
    if (!id) {
        c.default_id[flow].clear();
        return TRUE;
    }
    auto e = FindLocked(id);
    if (!e || e->flow != flow)
        return FALSE;
    c.default_id[flow] = e->id;
    return TRUE;
}

BOOL CompatMedia_GetAudioEndpointVolume(const char* id, float* level) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e || !level)
        return FALSE;
    *level = e->volume;
    return TRUE;
}

BOOL CompatMedia_SetAudioEndpointVolume(const char* id, float level) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e || !(level >= 0.0f && level <= 1.0f))
        return FALSE;
    e->volume = level;
    return TRUE;
}

BOOL CompatMedia_SetCaptureSilence(const char* id) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e || e->flow != eCapture)
        return FALSE;
    e->source = Endpoint::Source::kSilence;
    return TRUE;
}

BOOL CompatMedia_SetCaptureMemory(const char* id, const void* data, size_t size, BOOL loop) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e || e->flow != eCapture || (size && !data) || size % e->format().nBlockAlign)
        return FALSE;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    e->data.assign(bytes, bytes + size);
    e->data_pos = 0;
    e->loop = loop;
    e->source = Endpoint::Source::kData;
    return TRUE;
}

BOOL CompatMedia_SetCaptureFile(const char* id, const char* path, BOOL loop) {
    if (!path)
        return FALSE;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return FALSE;
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Card& c = card();
    size_t whole = 0;
    {
        std::lock_guard guard(c.lock);
        auto e = FindLocked(id);
        if (!e)
            return FALSE;
        whole = bytes.size() - bytes.size() % e->format().nBlockAlign;
    }
    return CompatMedia_SetCaptureMemory(id, bytes.data(), whole, loop);
}

BOOL CompatMedia_SetCaptureLoopback(const char* id, const char* render_id, const float* impulse,
                                    size_t taps, const float* near_end, size_t near_frames,
                                    BOOL loop_near) {
    if (!render_id || (taps && !impulse) || (near_frames && !near_end))
        return FALSE;
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e || e->flow != eCapture)
        return FALSE;
    e->loopback_render = render_id;
    e->reversed_impulse.assign(impulse, impulse + taps);
    std::reverse(e->reversed_impulse.begin(), e->reversed_impulse.end());
    e->near_end.assign(near_end, near_end + near_frames);
    e->near_pos = 0;
    e->loop_near = loop_near;
    e->source = Endpoint::Source::kLoopback;
    return TRUE;
}

BOOL CompatMedia_SetRenderFile(const char* id, const char* path) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e || e->flow != eRender)
        return FALSE;
    if (e->file) {
        std::fclose(e->file);
        e->file = nullptr;
    }
    if (path) {
        e->file = std::fopen(path, "wb");
        if (!e->file)
            return FALSE;
    }
    return TRUE;
}

size_t CompatMedia_GetRenderedData(const char* id, void* buffer, size_t size) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e)
        return 0;
    if (buffer)
        std::memcpy(buffer, e->rendered.data(), std::min(size, e->rendered.size()));
    return e->rendered.size();
}

void CompatMedia_ClearRenderedData(const char* id) {
    Card& c = card();
    std::lock_guard guard(c.lock);
    if (auto e = FindLocked(id))
        e->rendered.clear();
}

BOOL CompatMedia_FailAudioCall(const char* id, COMPAT_AUDIO_CALL call, UINT nth, UINT count,
                               HRESULT result) {
    if (call < 0 || call >= COMPAT_AUDIO_CALL_COUNT)
        return FALSE;
    Card& c = card();
    std::lock_guard guard(c.lock);
    const std::string key = id ? id : "";
    if (nth == 0) {
        c.faults.erase(
            std::remove_if(c.faults.begin(), c.faults.end(),
                           [&](const CallFault& f) { return f.call == call && f.id == key; }),
            c.faults.end());
        return TRUE;
    }
    c.faults.push_back(CallFault{key, call, nth - 1, count, result});
    return TRUE;
}

ULONG CompatMedia_AudioCallCount(const char* id, COMPAT_AUDIO_CALL call) {
    if (call < 0 || call >= COMPAT_AUDIO_CALL_COUNT)
        return 0;
    Card& c = card();
    std::lock_guard guard(c.lock);
    if (!id)
        return c.calls[call];
    auto e = FindLocked(id);
    return e ? e->calls[call] : 0;
}

BOOL CompatMedia_SetAudioFault(const char* id, COMPAT_AUDIO_FAULT fault, int times) {
    if (fault < 0 || fault >= COMPAT_AUDIO_FAULT_COUNT)
        return FALSE;
    Card& c = card();
    std::lock_guard guard(c.lock);
    auto e = FindLocked(id);
    if (!e)
        return FALSE;
    e->faults[fault] = times < 0 ? -1 : times;
    return TRUE;
}

LONG CompatMedia_LiveAudioObjects(void) {
    return g_live_objects.load();
}
