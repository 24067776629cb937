// A scripted audio device for the engine's tests and benchmark.
#pragma once

#include "device_interface.h"

#include <cstring>
#include <vector>

// A device whose microphone delivers the 480-sample blocks a test queues
// (or, with `repeat` set, that block every time) and whose loudspeaker keeps
// what it is given (unless `keep_played` is off); no threads, no clock.
class ScriptedDevice : public DeviceInterface {
public:
    static constexpr int kBlock = 480;

    ScriptedDevice() : DeviceInterface(48000, 10, nullptr, nullptr) {
        ConfigureCapture(48000, 10, kDeviceFloat32, 1);
        ConfigurePlayout(48000, 10, kDeviceFloat32, 0);
    }
    bool ValidateCaptureDeviceSampleRate() override { return true; }
    bool ValidatePlayoutDeviceSampleRate() override { return true; }
    void ClosePlayoutDevice() override {}
    void CloseCaptureDevice() override {}

    std::vector<std::vector<float>> mic;
    std::vector<float> repeat;
    std::vector<float> played;
    bool keep_played = true;
    bool playout_fails = false;
    float playout_level = 0.0f; // ms

protected:
    bool DeviceOpenPlayout(const char*) override { return !playout_fails; }
    bool DeviceOpenCapture(const char*) override { return true; }
    bool DeviceEnumeratePlayout(DeviceCallback, void*) override { return true; }
    bool DeviceEnumerateCapture(DeviceCallback, void*) override { return true; }
    void DeviceStartPlayout() override {}
    void DeviceStartCapture() override {}
    void DeviceStopPlayout() override {}
    void DeviceStopCapture() override {}
    bool DeviceGetDefaultCaptureName(char* buf, int len) override {
        audio_copy_text(buf, len, "Scripted Microphone");
        return true;
    }
    bool DeviceGetDefaultPlayoutName(char* buf, int len) override {
        audio_copy_text(buf, len, "Scripted Speaker");
        return true;
    }
    float DevicePlayoutBufferLevel() override { return playout_level; }
    bool ReadCaptureData(void* data, int bytes) override {
        if (bytes != kBlock * 4)
            return false;
        if (!repeat.empty()) {
            std::memcpy(data, repeat.data(), bytes);
            return true;
        }
        if (mic.empty())
            return false;
        std::memcpy(data, mic.front().data(), bytes);
        mic.erase(mic.begin());
        return true;
    }
    bool WritePlayoutData(const void* data, int bytes) override {
        auto* f = static_cast<const float*>(data);
        if (keep_played)
            played.insert(played.end(), f, f + bytes / 4);
        return true;
    }
};
