// The device thread records pairs while the engine thread reads the
// estimate: every estimate read is a consistent one.
#include "clockrate_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

TEST(ClockrateManagerConcurrency, DeviceAndEngineThreads) {
    ClockrateManager m;
    m.Reset(48000.0);
    std::atomic<bool> done{false};
    std::thread device([&] {
        // a 48010 Hz device with a little timestamp jitter, 2000 blocks
        for (int k = 0; k < 2000; k++) {
            const double t = 1e9 * k * 480 / 48010.0 + (k % 3) * 3000.0;
            m.Update(k * 480, static_cast<uint64_t>(t));
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads < 10) {
        double rate = 0, offset = 0;
        if (m.CalculateRateCoeffs(&rate, &offset)) {
            const double hz = 1.0 / rate;
            ASSERT_GE(hz, 47999.0);
            ASSERT_LE(hz, 48011.0);
            reads++;
        }
        std::this_thread::yield();
    }
    device.join();
    double rate = 0, offset = 0;
    ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
    EXPECT_GT(1.0 / rate, 48000.0);
}
