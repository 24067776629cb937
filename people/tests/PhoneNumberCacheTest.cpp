#include <fennic/PhoneNumber.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using fennic::PhoneNumber;

std::shared_ptr<PhoneNumber> number(const std::string& text) {
    return std::make_shared<PhoneNumber>(text, "Work", "");
}

TEST(PhoneNumberTest, ConcurrentComparisonsShareTheCache) {
    std::vector<std::thread> threads;
    std::atomic<int> matches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const std::string n = std::to_string(4255550000 + i % 50);
                matches += number("+1" + n)->isEquivalent(number(n));
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(matches, 800);
}

} // namespace
