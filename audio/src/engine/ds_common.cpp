// Device listing and lookup and circular-offset comparison for the
// DirectSound back-end.
#include "ds_common.h"

#include "audio_settings.h"

#include <cmath>
#include <cstdlib>
#include <vector>

std::string DsUtf8(const WCHAR* text) {
    if (text == nullptr)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::vector<char> buf(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buf.data(), n, nullptr, nullptr);
    return std::string(buf.data());
}

std::string DsGuidText(const GUID& guid) {
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return DsUtf8(text);
}

namespace {

struct ListContext {
    DeviceInterface::DeviceCallback callback;
    void* user;
    GUID default_guid;
};

BOOL CALLBACK DSListDevicesCallback(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    auto* c = static_cast<ListContext*>(context);
    if (guid == nullptr)
        return TRUE; // the primary driver
    if (c->callback != nullptr) {
        c->callback(DsUtf8(description).c_str(), *guid == c->default_guid, c->user);
        c->callback(DsGuidText(*guid).c_str(), false, c->user);
    }
    return TRUE;
}

struct FindContext {
    const char* name;
    const char* prefix;
    bool found;
    GUID guid;
};

BOOL CALLBACK DSListDevicesFindCallback(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    auto* c = static_cast<FindContext*>(context);
    const std::string desc = DsUtf8(description);
    const std::string text = guid != nullptr ? DsGuidText(*guid) : std::string();
    audio_log(AUDIO_LOG_FAILURE,
              "%s:: DSListDevicesFindCallback comparing specified value (%s) to enumerated value "
              "description (%s) and guid (%s)",
              c->prefix, c->name, desc.c_str(), text.c_str());
    if (desc != c->name && (guid == nullptr || text != c->name))
        return TRUE;
    if (guid != nullptr) {
        c->guid = *guid;
        c->found = true;
    }
    return FALSE;
}

} // namespace

bool DsListDevices(bool capture, const GUID& default_alias,
                   DeviceInterface::DeviceCallback callback, void* user) {
    ListContext c{callback, user, GUID_NULL};
    if (FAILED(GetDeviceID(&default_alias, &c.default_guid)))
        c.default_guid = GUID_NULL;
    const HRESULT hr = capture ? DirectSoundCaptureEnumerateW(DSListDevicesCallback, &c)
                               : DirectSoundEnumerateW(DSListDevicesCallback, &c);
    return SUCCEEDED(hr);
}

bool DsFindGuidForDevice(bool capture, const char* name, const char* log_prefix, GUID* found) {
    if (name == nullptr || name[0] == '\0')
        return false;
    FindContext c{name, log_prefix, false, GUID_NULL};
    const HRESULT hr = capture ? DirectSoundCaptureEnumerateW(DSListDevicesFindCallback, &c)
                               : DirectSoundEnumerateW(DSListDevicesFindCallback, &c);
    if (FAILED(hr) || !c.found)
        return false;
    *found = c.guid;
    return true;
}

bool DsFarApart(unsigned a, unsigned b, unsigned buffer_bytes) {
    const int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    const float half = static_cast<float>(buffer_bytes) * 0.5f;
    return static_cast<double>(std::abs(d)) > static_cast<double>(half);
}

bool DsAhead(unsigned a, unsigned b, unsigned buffer_bytes) {
    if (DsFarApart(a, b, buffer_bytes))
        return a < b;
    return a > b;
}

int DsHeadroomBytes(int channels, float ms, int sample_rate, int bytes_per_sample) {
    const float samples =
        static_cast<float>(channels) * ms * static_cast<float>(sample_rate) * 0.001f;
    return static_cast<int>(samples) * bytes_per_sample;
}

WAVEFORMATEX DsPcmFormat(int channels, int sample_rate, int bytes_per_sample) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<WORD>(channels);
    f.nSamplesPerSec = static_cast<DWORD>(static_cast<WORD>(sample_rate)); // the low 16 bits
    f.nAvgBytesPerSec = static_cast<DWORD>(sample_rate * bytes_per_sample);
    f.nBlockAlign = static_cast<WORD>(bytes_per_sample);
    f.wBitsPerSample = static_cast<WORD>(8 * bytes_per_sample);
    f.cbSize = 0;
    return f;
}
