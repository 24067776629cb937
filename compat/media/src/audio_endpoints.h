// The simulated audio endpoints shared by the endpoint controls and the
// WASAPI objects: the endpoint table, call counters and injected faults,
// capture sources, render sinks and the sample formats they are written in.
#pragma once

#include <media/endpoint_control.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace media {

// How the samples of a mix format are stored.
enum class SampleKind { kFloat32, kInt16, kInt24, kInt32, kUnknown };
SampleKind KindOf(const WAVEFORMATEX& format);
// The first channel of frame `frame` as a float in [-1, 1].
float ReadFirstChannel(const WAVEFORMATEX& format, const BYTE* frame);
// `value` into every channel of `frame` (integers saturated).
void WriteAllChannels(const WAVEFORMATEX& format, BYTE* frame, float value);

struct Endpoint {
    std::wstring id;
    std::string id_utf8;
    std::wstring name;
    EDataFlow flow = eRender;
    DWORD state = DEVICE_STATE_ACTIVE;
    std::vector<BYTE> mix; // WAVEFORMATEX and its cbSize extra bytes
    UINT clock = 0;
    REFERENCE_TIME period = 100000;
    float volume = 1.0f;
    BOOL mute = FALSE;

    // Capture source.
    enum class Source { kSilence, kData, kLoopback } source = Source::kSilence;
    std::vector<BYTE> data;
    size_t data_pos = 0;
    bool loop = false;
    std::string loopback_render;
    std::vector<float> reversed_impulse; // the echo path, last tap first
    std::vector<float> near_end;
    size_t near_pos = 0;
    bool loop_near = false;

    // Render sink and the played history the loopback reads.
    std::vector<BYTE> rendered;
    FILE* file = nullptr;
    std::vector<float> history;
    uint64_t history_start = 0;
    uint64_t history_end = 0;

    int faults[COMPAT_AUDIO_FAULT_COUNT] = {};
    ULONG calls[COMPAT_AUDIO_CALL_COUNT] = {};

    const WAVEFORMATEX& format() const {
        return *reinterpret_cast<const WAVEFORMATEX*>(mix.data());
    }
    UINT32 PeriodFrames() const { return UINT32(period * format().nSamplesPerSec / 10000000); }

    // Whether fault `f` applies now; uses one occurrence.
    bool TakeFault(COMPAT_AUDIO_FAULT f);
    // Fills one packet of `frames` frames from the source at device frame
    // `first` (the card's lock held); true when the packet is to be flagged
    // silent (it then holds garbage).
    bool Produce(BYTE* out, UINT32 frames, uint64_t first);
    // Records `frames` played frames starting at device frame `first`.
    void Played(const BYTE* data, UINT32 frames, uint64_t first);
    // The first channel played at device frame `frame`, 0 when unknown.
    float PlayedAt(uint64_t frame) const;
};

struct CallFault {
    std::string id; // empty: any endpoint
    COMPAT_AUDIO_CALL call;
    UINT skip;
    UINT count;
    HRESULT result;
};

// The card: every endpoint, the defaults, the faults. One lock guards it
// and every simulated object's state, period threads included.
struct Card {
    std::mutex lock;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    std::wstring default_id[2];
    std::vector<CallFault> faults;
    ULONG calls[COMPAT_AUDIO_CALL_COUNT] = {};
};

Card& card();
extern std::atomic<LONG> g_live_objects;

// Counts a call of `call` on `endpoint` (null: the enumerator) and returns
// its injected failure, or S_OK. The card's lock is held.
HRESULT EnterLocked(Endpoint* endpoint, COMPAT_AUDIO_CALL call);
std::shared_ptr<Endpoint> FindLocked(const std::wstring& id);
std::shared_ptr<Endpoint> FindLocked(const char* id_utf8);

std::wstring Widen(const char* utf8);

// The byte that fills garbage packets and stale render buffers.
constexpr BYTE kGarbage = 0x5A;

// Creates the enumerator object (the class factory's creator).
HRESULT CreateEnumerator(void*, REFIID riid, void** ppv);

} // namespace media
