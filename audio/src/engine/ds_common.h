// What the DirectSound capture and playout sides share: device listing and
// lookup by description or GUID text, and the comparison of two offsets in
// a circular buffer.
#ifndef RUVO_DS_COMMON_H
#define RUVO_DS_COMMON_H

#include "audio_settings.h"
#include "device_interface.h"

#include <dsound.h>

#include <string>

// UTF-8 of a UTF-16 text (empty for null).
std::string DsUtf8(const WCHAR* text);
// The GUID's registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string DsGuidText(const GUID& guid);

// Lists every device with a GUID twice: by description (flagged when it is
// the device behind `default_alias`), then by GUID text. True when the
// enumeration call succeeded.
bool DsListDevices(bool capture, const GUID& default_alias,
                   DeviceInterface::DeviceCallback callback, void* user);
// The GUID of the device whose description or GUID text is `name` (exact
// byte comparison); false for a null or empty name, a failed enumeration,
// no match, or a match on the entry without a GUID. `log_prefix` starts
// the comparison log lines ("dscapture", "dsplayout").
bool DsFindGuidForDevice(bool capture, const char* name, const char* log_prefix, GUID* found);

// Whether offset `a` lies strictly ahead of offset `b` in a circular buffer
// of `buffer_bytes`: within half a buffer they compare as numbers; farther
// apart the numerically smaller one has wrapped and is ahead.
bool DsAhead(unsigned a, unsigned b, unsigned buffer_bytes);
// Whether offsets `a` and `b` lie more than half a buffer apart.
bool DsFarApart(unsigned a, unsigned b, unsigned buffer_bytes);

// Bytes for `ms` of audio: trunc(channels × ms × rate × 0.001) samples
// formed in single precision, times the sample size.
int DsHeadroomBytes(int channels, float ms, int sample_rate, int bytes_per_sample);

// Reads one cursor of a capture or playback buffer: the first one
// (capture or play position) or the second (read or write position); 0
// without a buffer. A failed read logs "<failure> 0x<result>" and answers
// false.
template <class Buffer>
bool DsReadCursor(Buffer* buffer, bool second, DWORD* cursor, const char* failure) {
    *cursor = 0;
    if (buffer == nullptr)
        return true;
    const HRESULT hr = second ? buffer->GetCurrentPosition(nullptr, cursor)
                              : buffer->GetCurrentPosition(cursor, nullptr);
    if (SUCCEEDED(hr))
        return true;
    audio_log(AUDIO_LOG_FAILURE, "%s 0x%X", failure, static_cast<unsigned>(hr));
    return false;
}

// The PCM format of the DirectSound buffers.
WAVEFORMATEX DsPcmFormat(int channels, int sample_rate, int bytes_per_sample);

#endif
