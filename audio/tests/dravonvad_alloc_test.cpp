// dravonvad when no comfort-noise frame can be allocated: the frame is
// dropped, the stream goes on, and the audio takes the same way as with
// memory to spare. The element is built into this program (registered under
// a name of its own) so that its allocations pass through a test seam
// (--wrap=gst_buffer_new_allocate).
#include "gst_test_env.h"
#include "gstdravonvad.h"
#include "vad_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {
std::atomic<bool> g_fail_small{false};
} // namespace

extern "C" GstBuffer* __real_gst_buffer_new_allocate(GstAllocator* allocator, gsize size,
                                                     GstAllocationParams* params);
extern "C" GstBuffer* __wrap_gst_buffer_new_allocate(GstAllocator* allocator, gsize size,
                                                     GstAllocationParams* params) {
    if (g_fail_small && size < 64)
        return nullptr;
    return __real_gst_buffer_new_allocate(allocator, size, params);
}

namespace {

// 'S' audio on "src", 'C' a comfort-noise frame, '-' nothing, per buffer.
std::string Route(const std::vector<float>& x, bool fail) {
    const std::string caps = RawCaps("F32", 48000, 1);
    Harness h = MakeHarness("dravonvadbuiltin", caps, caps);
    GstHarness* cn = gst_harness_new_with_element(h->element, nullptr, "src_nonspeech");
    std::string kinds;
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
        GstBuffer* in = BufferOf(&x[b], kBlock * sizeof(float));
        g_fail_small = fail;
        EXPECT_EQ(gst_harness_push(h.get(), in), GST_FLOW_OK);
        g_fail_small = false;
        GstBuffer* speech = gst_harness_try_pull(h.get());
        GstBuffer* noise = gst_harness_try_pull(cn);
        kinds += speech != nullptr ? 'S' : noise != nullptr ? 'C' : '-';
        if (speech != nullptr)
            gst_buffer_unref(speech);
        if (noise != nullptr)
            gst_buffer_unref(noise);
    }
    gst_harness_teardown(cn);
    return kinds;
}

TEST(DravonVadAllocation, AFrameThatCannotBeAllocatedIsDropped) {
    InitGstForTests();
    ASSERT_TRUE(
        gst_element_register(nullptr, "dravonvadbuiltin", GST_RANK_NONE, dravon_vad_get_type()));
    const std::vector<float> x = MixAtSnr(SpeechLikeBursts(150, 100, 120, 3, 0.5f), 30.0, 21);
    const std::string normal = Route(x, false);
    ASSERT_NE(normal.find('C'), std::string::npos);
    std::string expected = normal;
    for (char& c : expected)
        if (c == 'C')
            c = '-';
    EXPECT_EQ(Route(x, true), expected);
}

} // namespace
