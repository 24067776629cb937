// Adapts a device ring's headroom to the buffer level the engine sees: up by
// 10 ms at most once per 150 ms when the level ran low, down to a target at
// most every 10 s, always between the floor and 70 ms through those rules.
#ifndef RUVO_HEADROOM_CONTROL_H
#define RUVO_HEADROOM_CONTROL_H

#include <cstdint>

class HeadroomControl {
public:
    static constexpr float kCeiling = 70.0f;

    HeadroomControl(int step_ms, float initial_ms, float floor_ms);

    // One step's buffer level (ms); true when the device's headroom must be
    // set again to Current().
    bool Update(float level_ms);
    float Current() const { return headroom_; }

    float window_min() const { return window_min_; }
    bool raised() const { return raised_; }

private:
    int64_t elapsed_ = 0; // ns
    int step_ms_;
    float window_min_ = kCeiling;
    float headroom_;
    bool raised_ = false;
    float floor_;
    int64_t last_short_tick_ = 0;
    int64_t last_long_tick_ = 0;
};

#endif
