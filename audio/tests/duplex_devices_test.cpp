// The duplex elements over the audio device engine when the device cannot
// be opened, as a user's pipeline meets it: the failure reaches the bus as
// one warning however often the engine retries, whether the engine uses
// the Core Audio back-end (here without a registered enumerator) or
// DirectSound (here failing to create its devices).
#include <media/control.h>
#include <win32/control.h>
#include <windows.h>

#include "gst_test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::atomic<int> signals{0};
};

void OnError(GstElement*, GstStructure*, gpointer data) {
    static_cast<Seen*>(data)->signals++;
}

// Runs "duplexaudiosrc ! fakesink" until the engine has reported the
// failure three times (it retries every two seconds), and returns the bus
// warnings.
std::vector<std::string> WarningsOfAFailingSource() {
    InitGstForTests();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("duplexaudiosrc name=src ! fakesink", &error);
    EXPECT_EQ(error, nullptr);
    Seen seen;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_signal_connect(src, "audio-device-error", G_CALLBACK(OnError), &seen);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<std::string> warnings;
    for (int waited = 0; seen.signals < 3 && waited < 120; waited++) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, GST_SECOND, GST_MESSAGE_WARNING);
        if (m == nullptr)
            continue;
        GError* e = nullptr;
        gst_message_parse_warning(m, &e, nullptr);
        warnings.push_back(e->message);
        g_error_free(e);
        gst_message_unref(m);
    }
    EXPECT_GE(seen.signals, 3);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
        GError* e = nullptr;
        gst_message_parse_warning(m, &e, nullptr);
        warnings.push_back(e->message);
        g_error_free(e);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return warnings;
}

TEST(DuplexDevices, CoreAudioWithoutEnumeratorWarnsOnce) {
    const std::vector<std::string> warnings = WarningsOfAFailingSource();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Could not open the default capture device"), std::string::npos)
        << warnings[0];
}

TEST(DuplexDevices, DirectSoundFailingToCreateWarnsOnce) {
    CompatWin32_SetMachineSetting("windows.version", "5.1");
    CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_CREATE, 100000, E_FAIL);
    const std::vector<std::string> warnings = WarningsOfAFailingSource();
    CompatMedia_FailNextDirectSoundCalls(COMPAT_DSOUND_CREATE, 0, S_OK);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("capture device"), std::string::npos) << warnings[0];
}

} // namespace
