// The audio mixer over a simulated sound card, with its test controls.
#include <media/control.h>
#include <mmsystem.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Line identifier that mixerGetLineInfoW reports for the microphone line and that
// mixerGetLineControlsW requires back in dwLineID.
constexpr DWORD kMicrophoneLineId = 0x00010001;
// The one control identifier the line exposes; mixerGetLineControlsW hands it out, and both
// control-details calls reject any other.
constexpr DWORD kMicrophoneVolumeId = 1;
// Inclusive top of the volume range. Both setters reject anything above it, and the control
// reports kVolumeMaximum + 1, that is 65536, steps from 0.
constexpr DWORD kVolumeMaximum = 65535;
// Volume that every mixer starts with, both when first created and after CompatMedia_ResetMixers
// or a growing CompatMedia_SetMixerCount.
constexpr DWORD kDefaultVolume = 32768;
// Mixer count at start and after CompatMedia_ResetMixers; mixer identifiers run from 0 to count -
// 1.
constexpr UINT kDefaultMixers = 2;

// One simulated mixer, addressed by its index in MixerCard::mixers. With microphone false, line,
// control and details queries answer MIXERR_INVALLINE or MIXERR_INVALCONTROL, as if the line were
// absent.
struct Mixer {
    bool microphone = true;
    DWORD volume = kDefaultVolume;
};

// A pending failure for one kind of call: the next count calls of that kind return result instead
// of doing their work.
struct MixerFailure {
    UINT count = 0;
    MMRESULT result = MMSYSERR_NOERROR;
};

// All mixer state. Every entry point holds lock for its whole body, so a handle lookup and the
// mixer it names stay consistent within one call.
struct MixerCard {
    std::mutex lock;
    std::vector<Mixer> mixers = std::vector<Mixer>(kDefaultMixers);
    std::map<HMIXER, UINT> handles; // open handle -> mixer identifier
    // Value for the next handle from mixerOpen. It only grows, so a closed handle value is never
    // handed out again.
    uintptr_t next_handle = 0x4d00;
    // One failure slot per call kind, indexed by COMPAT_MIXER_CALL; CompatMedia_FailNextMixerCalls
    // range-checks the index before writing.
    MixerFailure failures[COMPAT_MIXER_CALL_COUNT];
};

// A single card for the process, built on first use; C++ makes the initialization of a
// function-local static thread-safe.
MixerCard& mixerCard() {
    static MixerCard c;
    return c;
}

// An injected failure for `call`, consumed; MMSYSERR_NOERROR when none.
MMRESULT Injected(MixerCard& c, COMPAT_MIXER_CALL call) {
    // Each injected call takes one from the count. With count 2, the next two calls fail and the
    // third runs normally. A stored result of MMSYSERR_NOERROR just uses up the count, because
    // callers only act on a nonzero return.
    MixerFailure& f = c.failures[call];
    if (f.count == 0)
        return MMSYSERR_NOERROR;
    f.count--;
    return f.result;
}

// The mixer an HMIXEROBJ names, by handle or by identifier.
MMRESULT Resolve(MixerCard& c, HMIXEROBJ obj, DWORD flags, Mixer** mixer) {
    // Only the object-type bits pick how obj is read. Any other type, such as a wave device, gives
    // MMSYSERR_INVALFLAG before any other flag is checked.
    const DWORD kind = flags & MIXER_OBJECTF_TYPEMASK;
    UINT id = 0;
    if (kind == MIXER_OBJECTF_HMIXER) {
        const auto it = c.handles.find(reinterpret_cast<HMIXER>(obj));
        if (it == c.handles.end())
            return MMSYSERR_INVALHANDLE;
        id = it->second;
    } else if (kind == MIXER_OBJECTF_MIXER) {
        // In this form obj carries the mixer index itself, not a pointer.
        id = static_cast<UINT>(reinterpret_cast<uintptr_t>(obj));
    } else {
        return MMSYSERR_INVALFLAG;
    }
    // Checked for both forms. A handle whose mixer was dropped by CompatMedia_SetMixerCount
    // therefore resolves to MMSYSERR_BADDEVICEID, not MMSYSERR_INVALHANDLE.
    if (id >= c.mixers.size())
        return MMSYSERR_BADDEVICEID;
    *mixer = &c.mixers[id];
    return MMSYSERR_NOERROR;
}

// Widens an ASCII string into dst, truncating to n - 1 characters and always terminating; n must
// be at least 1. With n = 4 and "Volume", it copies 'V', 'o', 'l', stops at i = 3 and writes the
// terminator at dst[3].
void CopyName(WCHAR* dst, size_t n, const char* src) {
    size_t i = 0;
    for (; i + 1 < n && src[i] != '\0'; i++)
        dst[i] = static_cast<WCHAR>(src[i]);
    dst[i] = 0;
}

} // namespace

// Opens a handle to mixer uMxId. The callback and instance arguments go unused because only
// CALLBACK_NULL is accepted.
MMRESULT WINAPI mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR, DWORD_PTR, DWORD fdwOpen) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    // The injected failure comes before any argument check, so it is returned even for a null
    // phmx.
    if (const MMRESULT r = Injected(c, COMPAT_MIXER_OPEN))
        return r;
    if (phmx == nullptr)
        return MMSYSERR_INVALPARAM;
    // Only the plain mixer-identifier form with no callback is accepted; opening through a wave or
    // MIDI device identifier is refused.
    if ((fdwOpen & CALLBACK_TYPEMASK) != CALLBACK_NULL ||
        (fdwOpen & MIXER_OBJECTF_TYPEMASK) != MIXER_OBJECTF_MIXER)
        return MMSYSERR_INVALFLAG;
    if (uMxId >= c.mixers.size())
        return MMSYSERR_BADDEVICEID;
    // Successive opens get distinct values 4 apart. Two opens of the same mixer give two handles,
    // and each must be closed on its own.
    const HMIXER h = reinterpret_cast<HMIXER>(c.next_handle);
    c.next_handle += 4;
    c.handles[h] = uMxId;
    *phmx = h;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerClose(HMIXER hmx) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (const MMRESULT r = Injected(c, COMPAT_MIXER_CLOSE))
        return r;
    // A second close of the same handle finds nothing to erase and gets MMSYSERR_INVALHANDLE.
    if (c.handles.erase(hmx) == 0)
        return MMSYSERR_INVALHANDLE;
    return MMSYSERR_NOERROR;
}

// Answers only one query: the microphone source line, looked up by component type.
MMRESULT WINAPI mixerGetLineInfoW(HMIXEROBJ hmxobj, LPMIXERLINEW pmxl, DWORD fdwInfo) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (const MMRESULT r = Injected(c, COMPAT_MIXER_GET_LINE_INFO))
        return r;
    if (pmxl == nullptr || pmxl->cbStruct < sizeof(MIXERLINEW))
        return MMSYSERR_INVALPARAM;
    Mixer* mixer = nullptr;
    if (const MMRESULT r = Resolve(c, hmxobj, fdwInfo, &mixer))
        return r;
    // The query is checked after Resolve, so a bad handle is reported before an unsupported query.
    if ((fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) != MIXER_GETLINEINFOF_COMPONENTTYPE)
        return MMSYSERR_INVALFLAG;
    // Any other component type, or a mixer with its microphone removed, reads as a missing line.
    if (pmxl->dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE || !mixer->microphone)
        return MIXERR_INVALLINE;
    // memset clears cbStruct, so the caller's size is kept and written back. Bytes past
    // sizeof(MIXERLINEW) in a larger caller struct are left as they were.
    const DWORD size = pmxl->cbStruct;
    std::memset(pmxl, 0, sizeof(MIXERLINEW));
    pmxl->cbStruct = size;
    pmxl->dwDestination = 1; // the recording destination
    pmxl->dwSource = 0;
    pmxl->dwLineID = kMicrophoneLineId;
    pmxl->fdwLine = MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_SOURCE;
    pmxl->dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    pmxl->cChannels = 1;
    pmxl->cControls = 1;
    CopyName(pmxl->szShortName, MIXER_SHORT_NAME_CHARS, "Mic");
    CopyName(pmxl->szName, MIXER_LONG_NAME_CHARS, "Microphone");
    pmxl->Target.dwType = MIXERLINE_TARGETTYPE_WAVEIN;
    CopyName(pmxl->Target.szPname, MAXPNAMELEN, "Simulated Audio");
    return MMSYSERR_NOERROR;
}

// Gives the single volume control of the microphone line, and only for a one-by-type query.
MMRESULT WINAPI mixerGetLineControlsW(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSW pmxlc,
                                      DWORD fdwControls) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (const MMRESULT r = Injected(c, COMPAT_MIXER_GET_LINE_CONTROLS))
        return r;
    if (pmxlc == nullptr || pmxlc->cbStruct < sizeof(MIXERLINECONTROLSW))
        return MMSYSERR_INVALPARAM;
    Mixer* mixer = nullptr;
    if (const MMRESULT r = Resolve(c, hmxobj, fdwControls, &mixer))
        return r;
    // Queries by control identifier and for all controls are refused, so the only way to learn
    // kMicrophoneVolumeId is a volume query by type.
    if ((fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK) != MIXER_GETLINECONTROLSF_ONEBYTYPE)
        return MMSYSERR_INVALFLAG;
    if (pmxlc->dwLineID != kMicrophoneLineId || !mixer->microphone)
        return MIXERR_INVALLINE;
    if (pmxlc->dwControlType != MIXERCONTROL_CONTROLTYPE_VOLUME)
        return MIXERR_INVALCONTROL;
    // Room for exactly one MIXERCONTROLW is required. cbmxctrl may be larger, but only the first
    // control is written.
    if (pmxlc->cControls != 1 || pmxlc->cbmxctrl < sizeof(MIXERCONTROLW) ||
        pmxlc->pamxctrl == nullptr)
        return MMSYSERR_INVALPARAM;
    MIXERCONTROLW* ctl = pmxlc->pamxctrl;
    std::memset(ctl, 0, sizeof(MIXERCONTROLW));
    ctl->cbStruct = sizeof(MIXERCONTROLW);
    ctl->dwControlID = kMicrophoneVolumeId;
    ctl->dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    CopyName(ctl->szShortName, MIXER_SHORT_NAME_CHARS, "Volume");
    CopyName(ctl->szName, MIXER_LONG_NAME_CHARS, "Microphone Volume");
    ctl->Bounds.dwMinimum = 0;
    ctl->Bounds.dwMaximum = kVolumeMaximum;
    // Metrics.cSteps counts every value from 0 through kVolumeMaximum, so it is 65536.
    ctl->Metrics.cSteps = kVolumeMaximum + 1;
    pmxlc->dwControlID = kMicrophoneVolumeId;
    return MMSYSERR_NOERROR;
}

namespace {

// Checks a value request for the microphone volume; on success *value
// points at the caller's one unsigned value.
MMRESULT CheckDetails(MixerCard& c, HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD flags,
                      DWORD query_mask, Mixer** mixer, MIXERCONTROLDETAILS_UNSIGNED** value) {
    // Shared by the get and set paths, so both reject the same requests with the same codes and in
    // the same order: struct, object, flags, control, then buffer shape.
    if (pmxcd == nullptr || pmxcd->cbStruct < sizeof(MIXERCONTROLDETAILS))
        return MMSYSERR_INVALPARAM;
    if (const MMRESULT r = Resolve(c, hmxobj, flags, mixer))
        return r;
    // query_mask differs between get and set; any bit inside it means a request for something
    // other than the current value.
    if ((flags & query_mask) != 0) // only the value itself
        return MMSYSERR_INVALFLAG;
    if (pmxcd->dwControlID != kMicrophoneVolumeId || !(*mixer)->microphone)
        return MIXERR_INVALCONTROL;
    // The value is one uniform number: one channel, no multiple items, and a buffer holding at
    // least one MIXERCONTROLDETAILS_UNSIGNED.
    if (pmxcd->cChannels != 1 || pmxcd->cMultipleItems != 0 ||
        pmxcd->cbDetails < sizeof(MIXERCONTROLDETAILS_UNSIGNED) || pmxcd->paDetails == nullptr)
        return MMSYSERR_INVALPARAM;
    *value = static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails);
    return MMSYSERR_NOERROR;
}

} // namespace

// Writes the mixer's current volume into the caller's single unsigned detail.
MMRESULT WINAPI mixerGetControlDetailsW(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd,
                                        DWORD fdwDetails) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (const MMRESULT r = Injected(c, COMPAT_MIXER_GET_CONTROL_DETAILS))
        return r;
    Mixer* mixer = nullptr;
    MIXERCONTROLDETAILS_UNSIGNED* value = nullptr;
    if (const MMRESULT r = CheckDetails(c, hmxobj, pmxcd, fdwDetails,
                                        MIXER_GETCONTROLDETAILSF_QUERYMASK, &mixer, &value))
        return r;
    // The volume is read under the card lock, so it matches the last completed set.
    value->dwValue = mixer->volume;
    return MMSYSERR_NOERROR;
}

// Stores a new microphone volume after the same checks as the get path.
MMRESULT WINAPI mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd,
                                       DWORD fdwDetails) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (const MMRESULT r = Injected(c, COMPAT_MIXER_SET_CONTROL_DETAILS))
        return r;
    Mixer* mixer = nullptr;
    MIXERCONTROLDETAILS_UNSIGNED* value = nullptr;
    if (const MMRESULT r = CheckDetails(c, hmxobj, pmxcd, fdwDetails,
                                        MIXER_SETCONTROLDETAILSF_QUERYMASK, &mixer, &value))
        return r;
    // The simulated driver takes only values within the control's bounds.
    if (value->dwValue > kVolumeMaximum)
        return MMSYSERR_INVALPARAM;
    // A rejected value leaves the old volume unchanged.
    mixer->volume = value->dwValue;
    return MMSYSERR_NOERROR;
}

// Restores the default mixers and clears every pending failure.
void CompatMedia_ResetMixers(void) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    // All mixers go back to the defaults. The handle map is not touched, so open handles stay open
    // and counted; one naming an identifier at or past kDefaultMixers would then resolve to
    // MMSYSERR_BADDEVICEID.
    c.mixers.assign(kDefaultMixers, Mixer{});
    for (MixerFailure& f : c.failures)
        f = MixerFailure{};
}

// Grows the mixer list with default mixers or drops mixers from its end; a count of 0 makes every
// open and lookup fail with MMSYSERR_BADDEVICEID.
void CompatMedia_SetMixerCount(UINT count) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    c.mixers.resize(count);
}

// Adds or removes the microphone line of one mixer; returns FALSE for an unknown mixer.
BOOL CompatMedia_SetMicrophoneLine(UINT mixer, BOOL present) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (mixer >= c.mixers.size())
        return FALSE;
    // Any nonzero BOOL counts as present.
    c.mixers[mixer].microphone = present != FALSE;
    return TRUE;
}

// Reads the volume as the API sees it, without going through any injected failure.
BOOL CompatMedia_GetMicrophoneVolume(UINT mixer, DWORD* value) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (mixer >= c.mixers.size() || value == nullptr)
        return FALSE;
    *value = c.mixers[mixer].volume;
    return TRUE;
}

// Sets the volume directly, bypassing injection, with the same inclusive upper bound as
// mixerSetControlDetails.
BOOL CompatMedia_SetMicrophoneVolume(UINT mixer, DWORD value) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (mixer >= c.mixers.size() || value > kVolumeMaximum)
        return FALSE;
    c.mixers[mixer].volume = value;
    return TRUE;
}

// Arms the failure for one call kind. It replaces any count still pending there, and a count of 0
// disarms it.
void CompatMedia_FailNextMixerCalls(COMPAT_MIXER_CALL call, UINT count, MMRESULT result) {
    // Checked before taking the lock, because an out-of-range call value would index past
    // failures.
    if (call < 0 || call >= COMPAT_MIXER_CALL_COUNT)
        return;
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    // result is returned verbatim by the failing calls, so any MMRESULT, including mixer-specific
    // codes, can be simulated.
    c.failures[call] = MixerFailure{count, result};
}

// Number of handles opened and not yet closed; CompatMedia_ResetMixers does not change it.
UINT CompatMedia_OpenMixerHandles(void) {
    MixerCard& c = mixerCard();
    std::lock_guard<std::mutex> guard(c.lock);
    return static_cast<UINT>(c.handles.size());
}
