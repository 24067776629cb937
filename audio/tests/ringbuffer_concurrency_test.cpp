// A device thread writes a ramp into a blocking capture ring while the
// engine thread reads it: every sample arrives once, in order.
#include "audio_ringbuffer.h"
#include "engine_gst.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(AudioRingbufferConcurrency, RampArrivesWhole) {
    InitEngineGst();
    GstClock* clock = gst_system_clock_obtain();
    AudioRingbuffer ring(clock, nullptr);
    gst_object_unref(clock);
    ASSERT_TRUE(ring.Configure(48000, 2000, 0, 4, 1, 1));
    ring.EnableRead();
    ring.EnableWrite();

    constexpr int kBlocks = 2000;
    constexpr int kWrite = 160; // the device's blocks differ from the engine's
    constexpr int kRead = 480;
    std::thread device([&] {
        std::vector<float> block(kWrite);
        for (int k = 0; k < kBlocks * kRead / kWrite; k++) {
            // Stay well within the storage: an overrun would lose samples.
            while (ring.write_pos() - ring.read_pos() > 192000u)
                std::this_thread::yield();
            for (int i = 0; i < kWrite; i++)
                block[i] = static_cast<float>(k * kWrite + i);
            ASSERT_TRUE(ring.Write(block.data(), kWrite * 4, 4));
        }
    });
    std::vector<float> out(kRead);
    int bad = 0;
    for (int k = 0; k < kBlocks; k++) {
        // A read that times out (a starved device thread) delivers nothing
        // and is repeated.
        while (!ring.Read(out.data(), kRead * 4, 4)) {
        }
        for (int i = 0; i < kRead; i++)
            bad += out[i] != static_cast<float>(k * kRead + i);
        double rate = 0, offset = 0;
        ring.GetRateCoeffs(&rate, &offset);
        ring.GetLevel();
    }
    device.join();
    EXPECT_EQ(bad, 0);
    ring.DisableWrite();
    ring.DisableRead();
}
