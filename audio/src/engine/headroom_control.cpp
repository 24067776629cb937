// The headroom rule of one device direction.
#include "headroom_control.h"

#include <algorithm>

namespace {
constexpr int64_t kShortTick = 150000000;  // 150 ms
constexpr int64_t kLongTick = 10000000000; // 10 s
} // namespace

HeadroomControl::HeadroomControl(int step_ms, float initial_ms, float floor_ms)
    : step_ms_(step_ms), headroom_(initial_ms), floor_(floor_ms) {}

bool HeadroomControl::Update(float level_ms) {
    elapsed_ += static_cast<int64_t>(step_ms_) * 1000000;
    const float m = std::max(0.0f, std::min(window_min_, level_ms));
    const float h = headroom_;
    const float target = std::max(std::min(h - m + floor_, kCeiling), floor_);

    // Far too much headroom while the level collapses, or a level far above
    // what the headroom asks for: the device re-applies the same headroom,
    // which moves its ring pointers back to it.
    if ((h > 60.0f && level_ms < floor_) || (h >= target && level_ms > 80.0f)) {
        window_min_ = m;
        return true;
    }
    if (elapsed_ - last_short_tick_ > kShortTick) {
        last_short_tick_ = elapsed_;
        raised_ = false;
    }
    bool long_tick = false;
    if (elapsed_ - last_long_tick_ > kLongTick) {
        last_long_tick_ = elapsed_;
        long_tick = true;
        if (target < h - 9.0f || (target < h && h <= floor_ + 10.0f)) {
            headroom_ = target;
            window_min_ = kCeiling;
            return true;
        }
    }
    if (target >= h + 9.0f && !raised_) {
        raised_ = true;
        headroom_ = h + 10.0f;
        window_min_ = kCeiling;
        return true;
    }
    window_min_ = long_tick ? kCeiling : m;
    return false;
}
