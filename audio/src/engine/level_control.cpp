// Capture volume keeping, and the microphone volume of the multimedia mixer.
#include "level_control.h"

#include "device_interface.h"

#include <mmsystem.h>

void LevelControl::Activate(DeviceInterface* device) {
    history_.assign(kHistory, 0.0f);
    counter_ = 0;
    history_count_ = 0;
    changed_ = false;
    initial_volume_ = 0.5f;
    device_ = device;
    if (device_ == nullptr || !device_->GetDeviceVolume(&initial_volume_))
        audio_log(AUDIO_LOG_FAILURE, "Could not read device volume on LevelControl init.");
    active_ = true;
}

void LevelControl::Release() {
    history_.clear();
    history_.shrink_to_fit();
    if (changed_ && device_ != nullptr)
        device_->SetDeviceVolume(initial_volume_);
    active_ = false;
}

namespace {

constexpr UINT kMixerId = 1;

// Runs `use` on the microphone volume control of mixer 1 and closes the
// mixer again, whatever happened.
template <typename Use> bool WithMicrophoneVolume(Use use) {
    HMIXER mixer = nullptr;
    if (mixerOpen(&mixer, kMixerId, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return false;
    const HMIXEROBJ obj = reinterpret_cast<HMIXEROBJ>(mixer);
    bool ok = false;
    MIXERLINE line = {};
    line.cbStruct = sizeof line;
    line.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    if (mixerGetLineInfo(obj, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) ==
        MMSYSERR_NOERROR) {
        MIXERCONTROL control = {};
        MIXERLINECONTROLS controls = {};
        controls.cbStruct = sizeof controls;
        controls.dwLineID = line.dwLineID;
        controls.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof control;
        controls.pamxctrl = &control;
        if (mixerGetLineControls(obj, &controls,
                                 MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) ==
            MMSYSERR_NOERROR) {
            MIXERCONTROLDETAILS_UNSIGNED value = {};
            MIXERCONTROLDETAILS details = {};
            details.cbStruct = sizeof details;
            details.dwControlID = control.dwControlID;
            details.cChannels = 1;
            details.cMultipleItems = 0;
            details.cbDetails = sizeof value;
            details.paDetails = &value;
            ok = use(obj, &details, &value);
        }
    }
    mixerClose(mixer);
    return ok;
}

} // namespace

bool MixerGetMicrophoneVolume(float* volume) {
    return WithMicrophoneVolume(
        [volume](HMIXEROBJ obj, MIXERCONTROLDETAILS* details, MIXERCONTROLDETAILS_UNSIGNED* value) {
            if (mixerGetControlDetails(obj, details,
                                       MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) !=
                MMSYSERR_NOERROR)
                return false;
            *volume = value->dwValue / 65536.0f;
            return true;
        });
}

bool MixerSetMicrophoneVolume(float volume) {
    DWORD raw;
    if (volume >= 1.0f)
        raw = 65535; // 1.0 x 65536 is beyond the control
    else if (!(volume >= 0.0f))
        raw = 0; // below 0, or not a number
    else
        raw = static_cast<DWORD>(volume * 65536.0f);
    return WithMicrophoneVolume(
        [raw](HMIXEROBJ obj, MIXERCONTROLDETAILS* details, MIXERCONTROLDETAILS_UNSIGNED* value) {
            value->dwValue = raw;
            return mixerSetControlDetails(obj, details,
                                          MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE) ==
                   MMSYSERR_NOERROR;
        });
}
