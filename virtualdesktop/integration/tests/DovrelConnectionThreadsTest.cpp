// DovrelConnection under threads: observers added by client threads and
// from inside observer calls while both stream threads notify.
#include "DovrelConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// One observer adds another from inside its first call while two threads notify and this thread
// adds 200 more; no add may be lost and no status text corrupted.
TEST(DovrelConnectionThreads, ObserversAddedWhileNotificationsRun) {
    class Counting : public DovrelObserver {
    public:
        explicit Counting(DovrelConnection* addOnFirstCall = nullptr, DovrelObserver* toAdd = nullptr)
            : connection_(addOnFirstCall), toAdd_(toAdd) {}
        void communicationStreamAvailabilityChange(bool) override { count(); }
        void tarnelStatusUpdated(bool, std::string d, std::string n) override {
            // Counts status texts that did not arrive unchanged.
            if (d != "SEP" || n != "1")
                ++wrong;
            count();
        }
        void onSrtpInfoRequired() override { count(); }
        void certificatesRequired() override { count(); }
        void onLSCRequired() override { count(); }
        std::atomic<int> calls{0}, wrong{0};

    private:
        void count() {
            // The atomic post-increment is zero for exactly one call, so late is added once even
            // if both threads reach first together.
            if (calls++ == 0 && connection_)
                connection_->_addDovrelObserver(toAdd_);
        }
        DovrelConnection* connection_;
        DovrelObserver* toAdd_;
    };
    DovrelConnection connection;
    Counting late;
    Counting first(&connection, &late);
    connection._addDovrelObserver(&first);
    // Sized once and never grown, so each element's address stays valid after it is registered.
    std::vector<Counting> added(200);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    auto notifier = [&](bool sendStream) {
        while (!stop) {
            if (sendStream) {
                connection.notifyObserversCommunicationStreamAvailabilityChange(true);
            } else {
                connection.notifyObserversTarnelStatusUpdated(true, "SEP", "1");
                connection.notifyCertificatesRequired();
            }
            ++rounds;
        }
    };
    std::thread sendThread(notifier, true), receiveThread(notifier, false);
    for (Counting& c : added)
        connection._addDovrelObserver(&c);
    // At least 100 rounds across both threads run before stopping.
    while (rounds < 100)
        std::this_thread::yield();
    stop = true;
    sendThread.join();
    receiveThread.join();

    // Everything registered is called by the next notification.
    connection.notifyOnLSCRequired();
    // Above 1: first's call that added late, plus the final LSC notification.
    EXPECT_GT(first.calls.load(), 1);
    EXPECT_GT(late.calls.load(), 0);
    for (Counting& c : added) {
        EXPECT_GT(c.calls.load(), 0);
        EXPECT_EQ(c.wrong.load(), 0);
    }
}

} // namespace
