// The duplex elements over the audio device engine when the device cannot
// be opened, as a user's pipeline meets it: the failure reaches the bus as
// one warning however often the engine retries, whether the engine uses
// the Core Audio back-end (here without a registered enumerator, which the
// warning names) or DirectSound (here failing to create its devices); the
// stream goes on and the device opens once it can.
#include <media/control.h>
#include <media/endpoint_control.h>
#include <win32/control.h>
#include <windows.h>

#include "gst_test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

// The simulated machine's default microphone (<media/endpoint_control.h>).
const char kMicrophoneId[] = "{0.0.1.00000000}.{8e0b7b5d-6a3c-4c57-9a55-3d1f0d6f1a02}";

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

// The warning says in words what is missing.
TEST(DuplexDevices, CoreAudioWithoutEnumeratorWarnsOnce) {
    const std::vector<std::string> warnings = WarningsOfAFailingSource();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Could not open the default capture device: the audio endpoints "
                               "are not registered"),
              std::string::npos)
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

// The pipeline goes on with silence rather than ending: once the endpoints
// are registered, the engine's next attempt opens the microphone and its
// sound comes through. (Registration stays on this test program's machine,
// so this case comes last.)
TEST(DuplexDevices, RegisteringTheEndpointsLetsARunningSourceOpen) {
    InitGstForTests();
    // The microphone hears a 1 kHz tone at 0.5 (48 kHz float stereo).
    std::vector<float> tone;
    for (int n = 0; n < 48000; n++) {
        const float v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0));
        tone.push_back(v);
        tone.push_back(v);
    }
    ASSERT_TRUE(CompatMedia_SetCaptureMemory(kMicrophoneId, tone.data(),
                                             tone.size() * sizeof(float), TRUE));
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "duplexaudiosrc name=src enable-aec=false enable-agc=false ! fakesink", &error);
    ASSERT_EQ(error, nullptr);
    std::atomic<int> silent{0};
    std::atomic<int> sounding{0};
    std::pair<std::atomic<int>*, std::atomic<int>*> counts{&silent, &sounding};
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* c = static_cast<std::pair<std::atomic<int>*, std::atomic<int>*>*>(data);
            GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
            std::vector<float> v(gst_buffer_get_size(buf) / sizeof(float));
            gst_buffer_extract(buf, 0, v.data(), v.size() * sizeof(float));
            double e = 0.0;
            for (float x : v)
                e += double(x) * x;
            const bool tone = !v.empty() && std::sqrt(e / double(v.size())) > 0.1;
            (tone ? c->second : c->first)->fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        &counts, nullptr);
    gst_object_unref(pad);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    std::vector<std::string> messages;
    auto drain = [&](GstClockTime wait) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, wait,
            static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (m == nullptr)
            return;
        GError* e = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS)
            messages.push_back("EOS");
        else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
            gst_message_parse_error(m, &e, nullptr);
        else
            gst_message_parse_warning(m, &e, nullptr);
        if (e != nullptr) {
            messages.push_back(
                std::string(GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? "error: " : "warning: ") +
                e->message);
            g_error_free(e);
        }
        gst_message_unref(m);
    };
    for (int waited = 0; messages.empty() && waited < 60; waited++)
        drain(GST_SECOND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("warning: Could not open the default capture device: the audio "
                               "endpoints are not registered"),
              std::string::npos)
        << messages[0];
    EXPECT_GT(silent.load(), 0);
    EXPECT_EQ(sounding.load(), 0);

    ASSERT_EQ(CompatMedia_RegisterAudioClasses(), S_OK);
    for (int waited = 0; sounding.load() == 0 && waited < 600; waited++)
        drain(100 * GST_MSECOND);
    EXPECT_GT(sounding.load(), 0) << "the microphone did not open";
    EXPECT_EQ(messages.size(), 1u) << messages.back();

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

} // namespace
