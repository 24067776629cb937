// The engine's keeper of the capture device's volume: remembers the volume
// found when it is activated and, should the volume have been changed,
// restores it when released. Also the microphone volume of the multimedia
// mixer, for devices without a volume of their own.
#ifndef RUVO_LEVEL_CONTROL_H
#define RUVO_LEVEL_CONTROL_H

#include <vector>

class DeviceInterface;

class LevelControl {
public:
    static constexpr int kHistory = 50;

    void Activate(DeviceInterface* device);
    void Release();
    bool IsActive() const { return active_; }

    float initial_volume() const { return initial_volume_; }

private:
    DeviceInterface* device_ = nullptr;
    std::vector<float> history_;
    bool active_ = false;
    bool changed_ = false;
    int counter_ = 0;
    int history_count_ = 0;
    int history_length_ = kHistory;
    float initial_volume_ = 0.5f;
};

// The microphone line's volume on mixer 1, as 0..1 (raw / 65536). False when
// any mixer call fails; *volume is then left alone.
bool MixerGetMicrophoneVolume(float* volume);
// Sets the microphone line's volume on mixer 1: below 0 sets 0, 1 and above
// the control's maximum 65535, otherwise volume x 65536 truncated.
bool MixerSetMicrophoneVolume(float volume);

#endif
