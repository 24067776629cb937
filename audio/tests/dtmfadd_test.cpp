// ruvodtmfadd through GstHarness: each key's two frequencies, the volume
// steps, a tone continuous across buffers and restarted by a new key, events
// outside PLAYING and other events passed upstream, malformed events refused.
#include "gst_test_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480; // 10 ms

struct EventFields {
    std::optional<int> type = 1;
    std::optional<bool> start = true;
    std::optional<int> number = 1;
    std::optional<int> volume = 0;
};

GstEvent* DtmfEvent(const EventFields& f, const char* name = "dtmf-event") {
    GstStructure* s = gst_structure_new_empty(name);
    if (f.type)
        gst_structure_set(s, "type", G_TYPE_INT, *f.type, nullptr);
    if (f.start)
        gst_structure_set(s, "start", G_TYPE_BOOLEAN, *f.start ? TRUE : FALSE, nullptr);
    if (f.number)
        gst_structure_set(s, "number", G_TYPE_INT, *f.number, nullptr);
    if (f.volume)
        gst_structure_set(s, "volume", G_TYPE_INT, *f.volume, nullptr);
    return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

Harness MakeDtmf() {
    const std::string caps = RawCaps("F32", kRate, 1);
    return MakeHarness("ruvodtmfadd", caps, caps);
}

// The custom events that reached the harness upstream of the element (it
// also sees the pipeline's own, such as reconfiguration).
std::vector<GstEvent*> CustomUpstream(GstHarness* h) {
    std::vector<GstEvent*> custom;
    while (GstEvent* e = gst_harness_try_pull_upstream_event(h)) {
        if (GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_UPSTREAM)
            custom.push_back(e);
        else
            gst_event_unref(e);
    }
    return custom;
}

// A recognisable input: a slow ramp, so that a tone replacing it shows.
std::vector<float> Ramp(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; i++)
        v[i] = 0.001f * static_cast<float>(i % 100);
    return v;
}

// `buffers` 10 ms buffers of the ramp through the element, concatenated.
std::vector<float> Through(GstHarness* h, int buffers) {
    std::vector<float> out;
    for (int b = 0; b < buffers; b++) {
        EXPECT_EQ(gst_harness_push(h, BufferOf(Ramp(kBlock))), GST_FLOW_OK);
        GstBuffer* buf = gst_harness_pull(h);
        const std::vector<float> v = SamplesOf<float>(buf);
        out.insert(out.end(), v.begin(), v.end());
        gst_buffer_unref(buf);
    }
    return out;
}

// Amplitude of the component at `hz` (Goertzel over the whole signal).
double Goertzel(const std::vector<float>& x, double hz) {
    const double w = 2.0 * M_PI * hz / kRate;
    const double k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

const double kLow[] = {697, 770, 852, 941};
const double kHigh[] = {1209, 1336, 1477, 1633};

TEST(DtmfAdd, EachKeyGivesItsTwoFrequencies) {
    const struct {
        int key;
        double low, high;
    } keys[] = {
        {0, 941, 1336},  {1, 697, 1209},  {2, 697, 1336},  {3, 697, 1477},
        {4, 770, 1209},  {5, 770, 1336},  {6, 770, 1477},  {7, 852, 1209},
        {8, 852, 1336},  {9, 852, 1477},  {10, 941, 1209}, {11, 941, 1477},
        {12, 697, 1633}, {13, 770, 1633}, {14, 852, 1633}, {15, 941, 1633},
    };
    for (const auto& k : keys) {
        Harness h = MakeDtmf();
        EventFields f;
        f.number = k.key;
        ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(f))) << k.key;
        EXPECT_TRUE(CustomUpstream(h.get()).empty()) << "consumed";
        const std::vector<float> out = Through(h.get(), 20);
        for (double hz : kLow) {
            if (hz == k.low)
                EXPECT_NEAR(Goertzel(out, hz), 0.5, 0.02) << k.key << " " << hz;
            else
                EXPECT_LT(Goertzel(out, hz), 0.05) << k.key << " " << hz;
        }
        for (double hz : kHigh) {
            if (hz == k.high)
                EXPECT_NEAR(Goertzel(out, hz), 0.5, 0.02) << k.key << " " << hz;
            else
                EXPECT_LT(Goertzel(out, hz), 0.05) << k.key << " " << hz;
        }
    }
}

// The amplitude is 10^-(volume / 20) with an integer division, over the low
// 16 bits of "volume".
TEST(DtmfAdd, VolumeStepsOfTwentyDecibels) {
    const struct {
        int volume;
        double amplitude;
    } cases[] = {{0, 1.0},   {19, 1.0},  {20, 0.1},    {39, 0.1},
                 {40, 0.01}, {59, 0.01}, {65556, 0.1}, {-1, 0.0}};
    for (const auto& c : cases) {
        Harness h = MakeDtmf();
        EventFields f;
        f.number = 5;
        f.volume = c.volume;
        ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(f)));
        const std::vector<float> out = Through(h.get(), 10);
        EXPECT_NEAR(Goertzel(out, 770), 0.5 * c.amplitude, 0.02 * c.amplitude) << c.volume;
        EXPECT_NEAR(Goertzel(out, 1336), 0.5 * c.amplitude, 0.02 * c.amplitude) << c.volume;
        if (c.amplitude == 0.0) {
            EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f)) << c.volume;
        }
    }
}

// Sample n of a tone: the waveform runs on across buffers and state changes,
// a new start begins again at sample 0, and a stop lets the audio through.
TEST(DtmfAdd, ToneRunsOnAcrossBuffersRestartsAndStops) {
    Harness h = MakeDtmf();
    auto expected = [](double low, double high, int n) {
        const double t = n * (1.0 / kRate);
        return static_cast<float>((std::sin(2 * M_PI * high * t) + std::sin(2 * M_PI * low * t)) *
                                  0.5);
    };
    EventFields key1;
    key1.number = 1;
    ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(key1)));
    std::vector<float> out = Through(h.get(), 2);
    for (int n = 0; n < 2 * kBlock; n++)
        ASSERT_NEAR(out[n], expected(697, 1209, n), 1e-6) << n;

    EventFields key9;
    key9.number = 9;
    ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(key9)));
    out = Through(h.get(), 1);
    for (int n = 0; n < kBlock; n++)
        ASSERT_NEAR(out[n], expected(852, 1477, n), 1e-6) << n;

    // Leaving PLAYING does not reset the tone.
    ASSERT_NE(gst_element_set_state(h->element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_NE(gst_element_set_state(h->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    out = Through(h.get(), 1);
    for (int n = 0; n < kBlock; n++)
        ASSERT_NEAR(out[n], expected(852, 1477, kBlock + n), 1e-6) << n;

    EventFields stop;
    stop.start = false;
    ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(stop)));
    EXPECT_EQ(Through(h.get(), 1), Ramp(kBlock));
}

// Outside PLAYING a "dtmf-event" travels on upstream and starts nothing; in
// PLAYING other events travel on as well.
TEST(DtmfAdd, EventsThatAreNotKeysTravelUpstream) {
    const struct {
        GstState state;
        const char* name;
    } cases[] = {{GST_STATE_PAUSED, "dtmf-event"}, {GST_STATE_PLAYING, "other-event"}};
    for (const auto& c : cases) {
        Harness h = MakeDtmf();
        ASSERT_NE(gst_element_set_state(h->element, c.state), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(EventFields{}, c.name)))
            << c.name;
        const std::vector<GstEvent*> up = CustomUpstream(h.get());
        ASSERT_EQ(up.size(), 1u) << c.name;
        EXPECT_TRUE(gst_event_has_name(up[0], c.name));
        EXPECT_EQ(gst_structure_n_fields(gst_event_get_structure(up[0])), 4) << "unchanged";
        gst_event_unref(up[0]);
        EXPECT_EQ(Through(h.get(), 1), Ramp(kBlock)) << c.name;
    }
}

TEST(DtmfAdd, MalformedEventsAreConsumedAndRefused) {
    const struct {
        const char* what;
        EventFields fields;
    } cases[] = {
        {"no type", {std::nullopt, true, 1, 0}},   {"type 2", {2, true, 1, 0}},
        {"no start", {1, std::nullopt, 1, 0}},     {"no number", {1, true, std::nullopt, 0}},
        {"no volume", {1, true, 1, std::nullopt}}, {"number 16", {1, true, 16, 0}},
        {"number -1", {1, true, -1, 0}},           {"stop of number 99", {1, false, 99, 0}},
    };
    for (const auto& c : cases) {
        Harness h = MakeDtmf();
        EXPECT_FALSE(gst_harness_push_upstream_event(h.get(), DtmfEvent(c.fields))) << c.what;
        EXPECT_TRUE(CustomUpstream(h.get()).empty()) << c.what;
        EXPECT_EQ(Through(h.get(), 1), Ramp(kBlock)) << c.what;
    }
    // A refused event leaves a tone in progress alone.
    Harness h = MakeDtmf();
    ASSERT_TRUE(gst_harness_push_upstream_event(h.get(), DtmfEvent(EventFields{})));
    EXPECT_FALSE(gst_harness_push_upstream_event(h.get(), DtmfEvent({2, false, 1, 0})));
    EXPECT_NEAR(Goertzel(Through(h.get(), 10), 697), 0.5, 0.02);
}

} // namespace
