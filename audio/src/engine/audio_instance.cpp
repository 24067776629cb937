// The engine's C interface: a handle around one AudioIO; every function
// accepts a null handle.
#include "audio_instance.h"

#include "audio_io.h"

#include <memory>
#include <new>

struct audio_instance {
    AudioIO* io;
};

extern "C" {

audio_instance* audio_instance_create(GstClock* clock, int frame_ms, int use_test_device,
                                      const GstStructure* test_params) {
    auto* instance = new (std::nothrow) audio_instance{nullptr};
    if (!instance)
        return nullptr;
    instance->io = new (std::nothrow) AudioIO(clock, frame_ms, use_test_device, test_params);
    if (!instance->io) {
        delete instance;
        return nullptr;
    }
    audio_log(AUDIO_LOG_INFO, "audioio instance created.");
    return instance;
}

void audio_instance_destroy(audio_instance* instance) {
    if (!instance) {
        audio_log(AUDIO_LOG_INFO, "audio_instance_destroy:: instance = NULL");
        return;
    }
    delete instance->io;
    delete instance;
    audio_log(AUDIO_LOG_INFO, "audioio instance destroyed.");
}

int audio_instance_init_io(audio_instance* instance, AudioIOSettings* settings) {
    if (!instance) {
        audio_log(AUDIO_LOG_INFO, "audio_instance_init_io:: instance = NULL");
        return 0;
    }
    instance->io->InitDevices(settings);
    return 1;
}

void audio_instance_deinit_io(audio_instance* instance) {
    if (!instance) {
        audio_log(AUDIO_LOG_INFO, "audio_instance_deinit_io:: instance = NULL");
        return;
    }
    instance->io->CloseOutput();
    instance->io->CloseInput();
}

void audio_instance_process_float(audio_instance* instance, const float* far_end, float* mic_out,
                                  int count, int channels, int offset, AudioIOSettings* settings) {
    if (!instance) {
        audio_log(AUDIO_LOG_INFO, "audio_instance_process_float:: instance = NULL");
        if (settings)
            audio_instance_init_settings(settings);
        return;
    }
    instance->io->Process(far_end, mic_out, count, channels, offset, settings);
}

void audio_instance_handle_any_errors(audio_instance* instance, AudioIOSettings* settings) {
    if (!instance) {
        audio_log(AUDIO_LOG_INFO, "audio_instance_handle_any_errors:: instance = NULL");
        return;
    }
    instance->io->TakeErrors(settings);
}

} // extern "C"

namespace {

int ListDevices(audio_device_callback callback, void* user, bool capture) {
    std::unique_ptr<DeviceInterface> device(
        CreateSystemAudioDevice(AudioIO::kRate, 20, nullptr, nullptr));
    if (!device || !callback)
        return 0;
    struct Forward {
        audio_device_callback callback;
        void* user;
        static void Call(const char* name, bool is_default, void* self) {
            auto* f = static_cast<Forward*>(self);
            f->callback(name, is_default ? 1 : 0, f->user);
        }
    } forward{callback, user};
    return capture ? device->EnumerateCaptureDevices(&Forward::Call, &forward)
                   : device->EnumeratePlayoutDevices(&Forward::Call, &forward);
}

} // namespace

extern "C" {

int audio_instance_list_capture_devices(audio_device_callback callback, void* user) {
    return ListDevices(callback, user, true);
}

int audio_instance_list_playout_devices(audio_device_callback callback, void* user) {
    return ListDevices(callback, user, false);
}

} // extern "C"
