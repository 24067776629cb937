// GStreamer for the device layer's tests: clocks only, no plugins.
#pragma once

#include <gst/check/gsttestclock.h>
#include <gst/gst.h>

#include <memory>

// Initialises GStreamer once per process, without a plugin registry.
inline void InitEngineGst() {
    static const bool done = [] {
        g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

struct ClockDeleter {
    void operator()(GstClock* c) const { gst_object_unref(c); }
};
using ClockPtr = std::unique_ptr<GstClock, ClockDeleter>;

// A clock that moves only when the test moves it.
inline ClockPtr TestClock() {
    InitEngineGst();
    return ClockPtr(gst_test_clock_new());
}
