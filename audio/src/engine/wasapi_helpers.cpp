// The WASAPI endpoint client of one direction: device table, open, event thread, volume.
#include "wasapi_helpers.h"

#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kOpen = "WASAPIhelpers::Open";
constexpr const char* kInitializeSharedMode = "WASAPIhelpers::InitializeSharedMode";
constexpr const char* kTryInitialize = "WASAPIhelpers::TryInitialize";
constexpr const char* kDumpVariable = "SKELDA_WASAPI_CAPTURE_DUMP";
constexpr const char* kDumpFile = "skelda_wasapi_capture.raw";
constexpr int kOpenFailed = AUDIO_ERROR_OPEN_FAILED;
constexpr int kUnresponsive = AUDIO_ERROR_UNRESPONSIVE;

template <class T> void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// A wide text in UTF-8, malloc'd; null when it cannot be converted.
char* ToUtf8(LPCWSTR text) {
    if (!text)
        return nullptr;
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    char* out = static_cast<char*>(std::malloc(size_t(n)));
    if (!out)
        return nullptr;
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, n, nullptr, nullptr) != n) {
        std::free(out);
        return nullptr;
    }
    return out;
}

// The friendly name of `device` in UTF-8 (malloc'd), or null.
char* FriendlyName(IMMDevice* device) {
    IPropertyStore* store = nullptr;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store)))
        return nullptr;
    PROPVARIANT value;
    PropVariantInit(&value);
    char* name = nullptr;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
        name = ToUtf8(value.pwszVal);
    PropVariantClear(&value);
    store->Release();
    return name;
}

void FreeId(gpointer id) {
    CoTaskMemFree(id);
}

} // namespace

WASAPIhelpers::WASAPIhelpers(int direction, AudioRingbuffer* ring, DeviceInterface* owner)
    : mRingBuffer(ring),
      mServiceIid(direction == kCapture ? IID_IAudioCaptureClient : IID_IAudioRenderClient),
      mDirection(direction), mOwner(owner),
      mFaultCounters(direction == kCapture ? owner->capture_faults() : owner->playout_faults()),
      mDataFlow(direction == kCapture ? eCapture : eRender),
      mDeviceTable(g_hash_table_new_full(g_str_hash, g_str_equal, std::free, FreeId)) {}

WASAPIhelpers::~WASAPIhelpers() {
    // The owner stops the thread first; a thread left running would outlive
    // the object it works on.
    StopThread();
    g_hash_table_destroy(mDeviceTable);
    if (mCaptureDump.is_open())
        mCaptureDump.close();
}

void WASAPIhelpers::Report(int kind, HRESULT platform_error, const char* details) {
    mOwner->SetError(kind, int(platform_error), details, 0, 1, mDirection == kCapture);
}

// --- Device table -------------------------------------------------------------

bool WASAPIhelpers::FillDeviceTable(char** default_name) {
    g_hash_table_remove_all(mDeviceTable);
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO, "FillDeviceTable() failed: CoCreateInstance() returned 0x%08X",
                  unsigned(hr));
        return false;
    }
    if (default_name) {
        *default_name = nullptr;
        IMMDevice* device = nullptr;
        hr = enumerator->GetDefaultAudioEndpoint(mDataFlow, eCommunications, &device);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_INFO,
                      "FillDeviceTable() failed: pEnumerator->GetDefaultAudioEndpoint() returned "
                      "0x%08X",
                      unsigned(hr));
            enumerator->Release();
            return false;
        }
        *default_name = FriendlyName(device);
        device->Release();
    }
    IMMDeviceCollection* collection = nullptr;
    hr = enumerator->EnumAudioEndpoints(mDataFlow, DEVICE_STATE_ACTIVE, &collection);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO,
                  "FillDeviceTable() failed: pEnumerator->EnumAudioEndpoints() returned 0x%08X",
                  unsigned(hr));
        enumerator->Release();
        return false;
    }
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO,
                  "FillDeviceTable() failed: pCollection->GetCount() returned 0x%08X",
                  unsigned(hr));
        collection->Release();
        enumerator->Release();
        return false;
    }
    bool ok = true;
    for (UINT i = 0; i < count && ok; ++i) {
        IMMDevice* endpoint = nullptr;
        hr = collection->Item(i, &endpoint);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_INFO,
                      "FillDeviceTable() failed: pCollection->Item() returned 0x%08X",
                      unsigned(hr));
            ok = false;
            break;
        }
        LPWSTR id = nullptr;
        hr = endpoint->GetId(&id);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_INFO,
                      "FillDeviceTable() failed: pEndpoint->GetId() returned 0x%08X", unsigned(hr));
            endpoint->Release();
            ok = false;
            break;
        }
        char* name = FriendlyName(endpoint);
        if (!name) {
            CoTaskMemFree(id);
            endpoint->Release();
            continue;
        }
        g_hash_table_insert(mDeviceTable, name, id);
        if (char* id_utf8 = ToUtf8(id)) {
            LPWSTR second = nullptr;
            hr = endpoint->GetId(&second);
            if (SUCCEEDED(hr)) {
                g_hash_table_insert(mDeviceTable, id_utf8, second);
            } else {
                audio_log(AUDIO_LOG_INFO,
                          "FillDeviceTable() failed: pEndpoint->GetId() returned 0x%08X for "
                          "secondary record",
                          unsigned(hr));
                std::free(id_utf8);
            }
        }
        endpoint->Release();
    }
    collection->Release();
    enumerator->Release();
    return ok;
}

bool WASAPIhelpers::ListDevices(DeviceInterface::DeviceCallback callback, void* user) {
    char* default_name = nullptr;
    const bool result = FillDeviceTable(&default_name);
    GHashTableIter it;
    gpointer key = nullptr;
    g_hash_table_iter_init(&it, mDeviceTable);
    while (g_hash_table_iter_next(&it, &key, nullptr)) {
        const char* name = static_cast<const char*>(key);
        const bool is_default = default_name && std::strcmp(name, default_name) == 0;
        if (callback)
            callback(name, is_default, user);
    }
    std::free(default_name);
    return result;
}

bool WASAPIhelpers::GetDefaultDeviceId(char* buffer, int length) {
    if (!buffer || length <= 0)
        return false;
    std::memset(buffer, 0, size_t(length));
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator))))
        return false;
    IMMDevice* device = nullptr;
    LPWSTR id = nullptr;
    bool ok = false;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(mDataFlow, eCommunications, &device)) &&
        SUCCEEDED(device->GetId(&id))) {
        if (char* text = ToUtf8(id)) {
            std::strncpy(buffer, text, size_t(length));
            std::free(text);
            ok = true;
        }
        CoTaskMemFree(id);
    }
    SafeRelease(device);
    enumerator->Release();
    return ok;
}

// --- Opening --------------------------------------------------------------------

bool WASAPIhelpers::GetDevice(const char* name) {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                  IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO, "GetDevice() failed: CoCreateInstance() returned 0x%08X",
                  unsigned(hr));
        Report(kOpenFailed, hr, "WASAPIhelpers::GetDevice() failed on CoCreateInstance()");
        return false;
    }
    const gpointer id = name ? g_hash_table_lookup(mDeviceTable, name) : nullptr;
    if (id) {
        hr = enumerator->GetDevice(static_cast<LPCWSTR>(id), &mDevice);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_INFO,
                      "GetDevice() failed: pEnumerator->GetDevice() returned 0x%08X", unsigned(hr));
            Report(kOpenFailed, hr,
                   "WASAPIhelpers::GetDevice() failed on IMMDeviceEnumerator::GetDevice()");
        }
    } else {
        hr = enumerator->GetDefaultAudioEndpoint(mDataFlow, eCommunications, &mDevice);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_INFO,
                      "GetDevice() failed: pEnumerator->GetDefaultAudioEndpoint returned 0x%08X",
                      unsigned(hr));
            Report(kOpenFailed, hr,
                   "WASAPIhelpers::GetDevice() failed on "
                   "IMMDeviceEnumerator::GetDefaultAudioEndpoint()");
        }
    }
    enumerator->Release();
    return SUCCEEDED(hr);
}

HRESULT WASAPIhelpers::TryInitialize(const WAVEFORMATEX* format) {
    REFERENCE_TIME duration = 0;
    const REFERENCE_TIME periodicity = 0;
    audio_log(AUDIO_LOG_INFO,
              "%s: %s,AUDCLNT_STREAMFLAGS_EVENTCALLBACK,hnsRequestedDuration=%" PRId64
              ",hnsPeriodicity=%" PRId64
              " - WAVEFORMATEX values: wFormatTag=0x%04X,nChannels=%d,nSamplesPerSec=%ld,"
              "nAvgBytesPerSec=%ld,nBlockAlign=%d,wBitsPerSample=%d,cbSize=%d",
              kTryInitialize, "AUDCLNT_SHAREMODE_SHARED", int64_t(duration), int64_t(periodicity),
              unsigned(format->wFormatTag), int(format->nChannels), long(format->nSamplesPerSec),
              long(format->nAvgBytesPerSec), int(format->nBlockAlign), int(format->wBitsPerSample),
              int(format->cbSize));
    HRESULT hr =
        mAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 duration, periodicity, format, nullptr);
    if (hr == S_OK)
        return 0;
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        audio_log(
            AUDIO_LOG_INFO,
            "%s: mAudioClient->Initialize() returned AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED - Will "
            "retry with new hnsRequestedDuration\n",
            kTryInitialize);
        UINT32 frames = 0;
        HRESULT size = mAudioClient->GetBufferSize(&frames);
        if (FAILED(size)) {
            audio_log(AUDIO_LOG_FAILURE, "%s: mAudioClient->GetBufferSize() returned 0x%08X\n",
                      kTryInitialize, unsigned(size));
            return size;
        }
        duration = REFERENCE_TIME(10000000.0 / format->nSamplesPerSec * frames + 0.5);
        SafeRelease(mAudioClient);
        HRESULT activated = mDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                              reinterpret_cast<void**>(&mAudioClient));
        if (FAILED(activated)) {
            audio_log(AUDIO_LOG_INFO, "%s: mDevice->Activate() returned 0x%08X\n", kTryInitialize,
                      unsigned(activated));
            return activated;
        }
        audio_log(AUDIO_LOG_INFO, "%s: hnsRequestedDuration=%" PRId64, kTryInitialize,
                  int64_t(duration));
        hr = mAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                      duration, periodicity, format, nullptr);
        audio_log(AUDIO_LOG_INFO, "%s: mAudioClient->Initialize() returned 0x%08X\n",
                  kTryInitialize, unsigned(hr));
        if (hr == S_OK)
            return 0;
    } else {
        audio_log(AUDIO_LOG_FAILURE, "%s: mAudioClient->Initialize() returned 0x%08X\n",
                  kTryInitialize, unsigned(hr));
    }
    audio_log(AUDIO_LOG_FAILURE,
              "%s: Initialization was not successful - releasing the mAudioClient and "
              "re-activating the mDevice\n",
              kTryInitialize);
    Report(kOpenFailed, hr, "IAudioClient::Initialize() failed");
    SafeRelease(mAudioClient);
    HRESULT activated = mDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(&mAudioClient));
    if (FAILED(activated)) {
        audio_log(AUDIO_LOG_INFO, "%s: mDevice->Activate() returned 0x%08X\n", kTryInitialize,
                  unsigned(activated));
        return activated;
    }
    return FAILED(hr) ? hr : E_FAIL;
}

bool WASAPIhelpers::InitializeSharedMode() {
    WAVEFORMATEX* mix = nullptr;
    HRESULT hr = mAudioClient->GetMixFormat(&mix);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "%s: mAudioClient->GetMixFormat() returned 0x%08X\n",
                  kInitializeSharedMode, unsigned(hr));
        return false;
    }
    hr = TryInitialize(mix);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "%s: TryInitialize() returned 0x%08X\n", kInitializeSharedMode,
                  unsigned(hr));
        CoTaskMemFree(mix);
        return false;
    }
    std::memset(&mFormat, 0, sizeof mFormat);
    if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        mix->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
        std::memcpy(&mFormat, mix, sizeof(WAVEFORMATEXTENSIBLE));
    else
        std::memcpy(&mFormat.Format, mix, sizeof(WAVEFORMATEX));
    CoTaskMemFree(mix);
    return true;
}

bool WASAPIhelpers::ClassifyFormat() {
    const WAVEFORMATEX& f = mFormat.Format;
    bool is_float = false;
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (mFormat.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            is_float = true;
        } else if (mFormat.SubFormat != KSDATAFORMAT_SUBTYPE_PCM) {
            audio_log(
                AUDIO_LOG_FAILURE,
                "%s: mFormat.Format.wFormatTag is WAVE_FORMAT_EXTENSIBLE but mFormat.SubFormat "
                "is not KSDATAFORMAT_SUBTYPE_IEEE_FLOAT or KSDATAFORMAT_SUBTYPE_PCM\n",
                kOpen);
            return false;
        }
    } else if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        is_float = true;
    } else if (f.wFormatTag != WAVE_FORMAT_PCM) {
        audio_log(AUDIO_LOG_FAILURE,
                  "%s: mFormat.Format.wFormatTag is not WAVE_FORMAT_EXTENSIBLE and "
                  "mFormat.Format.wFormatTag is not WAVE_FORMAT_IEEE_FLOAT or WAVE_FORMAT_PCM\n",
                  kOpen);
        return false;
    }
    // The ring stores 32-bit float or 16-bit integer samples only; another
    // sample size would be read as the wrong one.
    const int bits = is_float ? 32 : 16;
    if (f.wBitsPerSample != bits || f.nBlockAlign != f.nChannels * bits / 8) {
        audio_log(AUDIO_LOG_FAILURE, "%s: %s mix format with %d bits per sample is not supported\n",
                  kOpen, is_float ? "FLOAT" : "PCM", int(f.wBitsPerSample));
        Report(kOpenFailed, AUDCLNT_E_UNSUPPORTED_FORMAT,
               is_float ? "WASAPIhelpers::Open() failed: float mix format is not 32-bit"
                        : "WASAPIhelpers::Open() failed: PCM mix format is not 16-bit");
        return false;
    }
    mDeviceDataType = is_float ? kDeviceFloat32 : kDeviceInt16;
    return true;
}

bool WASAPIhelpers::Open(const char* name) {
    // An earlier open that failed half-way left what it had obtained.
    Close();
    FillDeviceTable(nullptr);
    if (!GetDevice(name)) {
        audio_log(AUDIO_LOG_FAILURE, "%s: GetDevice failed\n", kOpen);
        return false;
    }
    HRESULT hr = mDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&mAudioClient));
    if (FAILED(hr)) {
        Report(kOpenFailed, hr, "IMMDevice::Activate() failed");
        audio_log(AUDIO_LOG_FAILURE, "%s: mDevice->Activate() returned 0x%08X\n", kOpen,
                  unsigned(hr));
        return false;
    }
    if (!InitializeSharedMode()) {
        audio_log(AUDIO_LOG_FAILURE, "%s: Initialization of audio client failed\n", kOpen);
        return false;
    }
    hr = mAudioClient->GetService(mServiceIid, reinterpret_cast<void**>(&mServiceClient));
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "%s: mAudioClient->GetService() returned 0x%08X\n", kOpen,
                  unsigned(hr));
        return false;
    }
    if (!ClassifyFormat())
        return false;
    mSamplerate = int(mFormat.Format.nSamplesPerSec);
    audio_log(AUDIO_LOG_INFO, "%s: Set mDeviceDataType=%d(%s), mSamplerate=%d\n", kOpen,
              mDeviceDataType, mDeviceDataType == kDeviceFloat32 ? "FLOAT" : "SHORT", mSamplerate);
    mEventHandle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!mEventHandle) {
        audio_log(AUDIO_LOG_FAILURE, "%s: CreateEvent returned a NULL mEventHandle\n", kOpen);
        return false;
    }
    hr = mAudioClient->SetEventHandle(mEventHandle);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE, "%s: mAudioClient->SetEventHandle returned 0x%08X\n", kOpen,
                  unsigned(hr));
        return false;
    }
    UINT32 frames = 0;
    if (SUCCEEDED(mAudioClient->GetBufferSize(&frames)))
        mSilence.assign(size_t(frames) * mFormat.Format.nBlockAlign, 0);
    return true;
}

void WASAPIhelpers::Close() {
    if (mEventHandle) {
        CloseHandle(mEventHandle);
        mEventHandle = nullptr;
    }
    SafeRelease(mServiceClient);
    SafeRelease(mAudioClient);
    SafeRelease(mDevice);
}

// --- Event thread -----------------------------------------------------------------

void WASAPIhelpers::StartThread() {
    mRunning = true;
    GError* error = nullptr;
    mThread = g_thread_try_new(mDirection == kCapture ? "wasapi-capture" : "wasapi-playout",
                               &WASAPIhelpers::RenderThreadProc, this, &error);
    if (!mThread) {
        audio_log(AUDIO_LOG_FAILURE, "[%s] StartThread(): %s\n", Tag(),
                  error ? error->message : "no thread");
        g_clear_error(&error);
        mRunning = false;
    }
}

void WASAPIhelpers::StopThread() {
    mRunning = false;
    if (mThread) {
        g_thread_join(mThread);
        mThread = nullptr;
    }
}

gpointer WASAPIhelpers::RenderThreadProc(gpointer self) {
    static_cast<WASAPIhelpers*>(self)->RunEventLoop();
    return nullptr;
}

void WASAPIhelpers::RunEventLoop() {
    if (mDirection == kCapture && std::getenv(kDumpVariable)) {
        if (mCaptureDump.is_open())
            mCaptureDump.setstate(std::ios::failbit);
        else
            mCaptureDump.open(kDumpFile, std::ios::binary | std::ios::trunc);
    }
    if (mDirection == kPlayout)
        ProcessBuffer();
    HMODULE mmcss_module = nullptr;
    HANDLE mmcss_task = nullptr;
    audio_mmcss_enter(&mmcss_module, &mmcss_task);

    DWORD wait = WAIT_OBJECT_0;
    HRESULT hr = mAudioClient->Start();
    audio_log(AUDIO_LOG_INFO, "[%s] RenderThreadProc(): mAudioClient->Start() returned 0x%08X\n",
              Tag(), unsigned(hr));
    if (FAILED(hr)) {
        // The stream never ran: tell the owner and end as any other run ends.
        Report(kUnresponsive, hr, "IAudioClient::Start() failed");
    } else {
        int result = kDone;
        DWORD no_data_since = 0;
        bool no_data = false;
        while (mRunning && result != kFailed) {
            if (mFaultCounters && mFaultCounters->event_wait_count != 0) {
                if (mFaultCounters->event_wait_count > 0)
                    mFaultCounters->event_wait_count--;
                Sleep(kTimeoutMs);
                wait = 1; // a time-out of our own making
            } else {
                wait = WaitForSingleObject(mEventHandle, kTimeoutMs);
            }
            if (wait != WAIT_OBJECT_0) {
                Report(kUnresponsive, E_FAIL, "Timed out waiting for next buffer event.");
                break;
            }
            if (mFaultCounters && mFaultCounters->with_no_data_count != 0) {
                if (mFaultCounters->with_no_data_count > 0)
                    mFaultCounters->with_no_data_count--;
                result = kNoData;
            } else {
                result = ProcessBuffer();
            }
            if (result == kFailed) {
                Report(kUnresponsive, mFailure, mFailureDetails);
                break;
            }
            if (result != kNoData) {
                no_data = false;
                continue;
            }
            if (!no_data) {
                no_data = true;
                no_data_since = GetTickCount();
                continue;
            }
            if (DWORD(GetTickCount() - no_data_since) > kTimeoutMs) {
                if (mDirection == kCapture) {
                    audio_log(AUDIO_LOG_FAILURE,
                              "[%s] ProcessBuffer(): There has been no available data to read from "
                              "device buffer for at least %dms\n",
                              Tag(), int(kTimeoutMs));
                } else {
                    audio_log(AUDIO_LOG_FAILURE,
                              "[%s] ProcessBuffer(): There has been no available space in device "
                              "buffer to write data for at least %dms\n",
                              Tag(), int(kTimeoutMs));
                }
                audio_log(AUDIO_LOG_SETTINGS,
                          "[%s] ProcessBuffer(): Attempting to close and re-open the device\n",
                          Tag());
                HRESULT stopped = mAudioClient->Stop();
                HRESULT reset = SUCCEEDED(stopped) ? mAudioClient->Reset() : stopped;
                if (SUCCEEDED(stopped) && SUCCEEDED(reset)) {
                    Report(kUnresponsive, E_FAIL,
                           "Timed out waiting for data. Successfully reset device.");
                } else {
                    audio_log(AUDIO_LOG_FAILURE,
                              "[%s] ProcessBuffer(): Attempt to stop and reset the device was NOT "
                              "successful\n",
                              Tag());
                    Report(kUnresponsive, E_FAIL,
                           "Timed out waiting for data.  Failed to reset device.");
                }
                break;
            }
        }
    }
    audio_log(AUDIO_LOG_INFO,
              "[%s] RenderThreadProc(): Exited ProcessBuffer loop - last return from "
              "WaitForSingleObject was 0x%08X\n",
              Tag(), unsigned(wait));
    if (mAudioClient) {
        hr = mAudioClient->Stop();
        audio_log(AUDIO_LOG_INFO, "[%s] RenderThreadProc(): mAudioClient->Stop() returned 0x%08X\n",
                  Tag(), unsigned(hr));
    } else {
        audio_log(AUDIO_LOG_FAILURE, "[%s] RenderThreadProc(): mAudioClient is NULL\n", Tag());
    }
    audio_mmcss_leave(&mmcss_module, &mmcss_task);
    if (mDirection == kPlayout)
        mRingBuffer->DisableRead();
    else
        mRingBuffer->DisableWrite();
    if (mCaptureDump.is_open())
        mCaptureDump.close();
    mCaptureDump.clear();
}

// --- One buffer -----------------------------------------------------------------------

int WASAPIhelpers::Failed(HRESULT hr, const char* details) {
    mFailure = hr;
    mFailureDetails = details;
    return kFailed;
}

int WASAPIhelpers::ProcessBuffer() {
    return mDirection == kCapture ? ProcessCapture() : ProcessPlayout();
}

int WASAPIhelpers::ProcessCapture() {
    auto* client = reinterpret_cast<IAudioCaptureClient*>(mServiceClient);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    HRESULT hr = client->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE,
                  "[%s] ProcessBuffer(): GetBuffer() returned 0x%08X - returning without calling "
                  "Write()\n",
                  Tag(), unsigned(hr));
        return Failed(hr, "IAudioCaptureClient::GetBuffer() failed");
    }
    int result = kDone;
    if (frames > 0) {
        const size_t bytes = size_t(frames) * mFormat.Format.nBlockAlign;
        // A packet flagged silent may hold anything: it stands for zeros.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
            if (mSilence.size() < bytes)
                mSilence.assign(bytes, 0);
            data = mSilence.data();
        }
        if (mCaptureDump.is_open())
            mCaptureDump.write(reinterpret_cast<const char*>(data), std::streamsize(bytes));
        if (!mRingBuffer->Write(data, int(bytes), mFormat.Format.nBlockAlign)) {
            audio_log(AUDIO_LOG_INFO,
                      "[%s] ProcessBuffer(): self->mRingBuffer->Write() returned FALSE\n", Tag());
        }
    } else {
        audio_log(AUDIO_LOG_INFO,
                  "[%s] ProcessBuffer(): Skipping AudioRingBuffer Write because zero data is "
                  "available for reading from the Windows capture device buffer.",
                  Tag());
        result = kNoData;
    }
    hr = client->ReleaseBuffer(frames);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE,
                  "[%s] ProcessBuffer(): ReleaseBuffer(numFramesAvailable(%d)) returned 0x%08X\n",
                  Tag(), int(frames), unsigned(hr));
        return Failed(hr, "IAudioCaptureClient::ReleaseBuffer() failed");
    }
    return result;
}

UINT32 WASAPIhelpers::GetAvailableFrames() {
    UINT32 size = 0;
    UINT32 padding = 0;
    HRESULT hr = mAudioClient->GetBufferSize(&size);
    if (FAILED(hr)) {
        audio_log(
            AUDIO_LOG_FAILURE,
            "[%s] GetAvailableFrames(): self->mAudioClient->GetBufferSize() returned 0x%08X\n",
            Tag(), unsigned(hr));
        size = 0;
    }
    hr = mAudioClient->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE,
                  "[%s] GetAvailableFrames(): self->mAudioClient->GetCurrentPadding() returned "
                  "0x%08X\n",
                  Tag(), unsigned(hr));
        padding = 0;
    }
    // A padding the size does not cover leaves no room (the unsigned
    // difference would claim a huge one).
    return padding < size ? size - padding : 0;
}

int WASAPIhelpers::ProcessPlayout() {
    auto* client = reinterpret_cast<IAudioRenderClient*>(mServiceClient);
    const UINT32 available = GetAvailableFrames();
    const DWORD flags = 0;
    int result = kDone;
    if (available > 0) {
        BYTE* data = nullptr;
        HRESULT hr = client->GetBuffer(available, &data);
        if (FAILED(hr)) {
            audio_log(AUDIO_LOG_FAILURE,
                      "[%s] ProcessBuffer(): GetBuffer() returned 0x%08X - returning without "
                      "calling Read()\n",
                      Tag(), unsigned(hr));
            return Failed(hr, "IAudioRenderClient::GetBuffer() failed");
        }
        const WAVEFORMATEX& f = mFormat.Format;
        const size_t bytes = size_t(available) * f.nBlockAlign;
        if (!mRingBuffer->Read(data, int(bytes), f.nBlockAlign)) {
            audio_log(AUDIO_LOG_INFO,
                      "[%s] ProcessBuffer(): self->mRingBuffer->Read() returned FALSE\n", Tag());
            std::memset(data, 0, bytes);
        }
        // The ring fills the first channel of each frame; the others get
        // the same sample rather than what the buffer held before.
        const size_t sample = f.wBitsPerSample / 8;
        for (UINT32 i = 0; i < available && f.nChannels > 1; ++i) {
            BYTE* frame = data + size_t(i) * f.nBlockAlign;
            for (WORD c = 1; c < f.nChannels; ++c)
                std::memcpy(frame + c * sample, frame, sample);
        }
    } else {
        audio_log(AUDIO_LOG_INFO,
                  "[%s] ProcessBuffer(): Skipping AudioRingBuffer Read because zero space is "
                  "available for writing in the Windows playout device buffer.",
                  Tag());
        result = kNoData;
    }
    HRESULT hr = client->ReleaseBuffer(available, flags);
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_FAILURE,
                  "[%s] ProcessBuffer(): ReleaseBuffer(numFramesAvailable(%d), flags(0x%08X)) "
                  "returned 0x%08X\n",
                  Tag(), int(available), unsigned(flags), unsigned(hr));
        return Failed(hr, "IAudioRenderClient::ReleaseBuffer() failed");
    }
    return result;
}

// --- Volume --------------------------------------------------------------------------

IAudioEndpointVolume* WASAPIhelpers::ActivateVolume(const char* operation) {
    if (!mDevice) {
        audio_log(AUDIO_LOG_INFO, "%s: FAILED - mDevice is NULL.", operation);
        return nullptr;
    }
    IAudioEndpointVolume* endpoint = nullptr;
    HRESULT hr = mDevice->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr,
                                   reinterpret_cast<void**>(&endpoint));
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO, "%s() failed: mDevice->Activate() returned 0x%08X", operation,
                  unsigned(hr));
        return nullptr;
    }
    return endpoint;
}

bool WASAPIhelpers::GetDeviceVolume(float* volume) {
    *volume = 0.5f;
    IAudioEndpointVolume* endpoint = ActivateVolume("GetDeviceVolume");
    if (!endpoint)
        return false;
    HRESULT hr = endpoint->GetMasterVolumeLevelScalar(volume);
    endpoint->Release();
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO,
                  "GetDeviceVolume() failed: endpointVolume->GetMasterVolumeLevelScalar() returned "
                  "0x%08X",
                  unsigned(hr));
        return false;
    }
    return true;
}

bool WASAPIhelpers::SetDeviceVolume(float level) {
    IAudioEndpointVolume* endpoint = ActivateVolume("SetDeviceVolume");
    if (!endpoint)
        return false;
    HRESULT hr = endpoint->SetMasterVolumeLevelScalar(level, nullptr);
    endpoint->Release();
    if (FAILED(hr)) {
        audio_log(AUDIO_LOG_INFO,
                  "SetDeviceVolume() failed: endpointVolume->SetMasterVolumeLevelScalar() returned "
                  "0x%08X",
                  unsigned(hr));
        return false;
    }
    return true;
}
