// The ThreadSanitizer runs suppress what GLib does out of the sanitizer's
// sight only in the programs that drive GLib (tsan_glib_locks.c): in any
// other program, a mutex made on one thread and handed to another without
// ordering is a race the sanitizer reports, its first lock included.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define TSAN_SCOPE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TSAN_SCOPE_TEST_TSAN 1
#endif
#endif

namespace {

#ifdef TSAN_SCOPE_TEST_TSAN
// The mutex is made on one thread and published through a relaxed atomic:
// nothing orders its making before the lock on this thread.
void lockAMutexPublishedWithoutOrder() {
    std::atomic<pthread_mutex_t*> published{nullptr};
    std::thread maker([&] {
        auto* made = new pthread_mutex_t;
        pthread_mutex_init(made, nullptr);
        published.store(made, std::memory_order_relaxed);
    });
    pthread_mutex_t* mutex;
    while (!(mutex = published.load(std::memory_order_relaxed)))
        std::this_thread::yield();
    pthread_mutex_lock(mutex);
    pthread_mutex_unlock(mutex);
    maker.join();
}
#endif

TEST(ThreadSanitizerScope, ARaceOnAMutexIsReportedOutsideTheGLibPrograms) {
#ifndef TSAN_SCOPE_TEST_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lockAMutexPublishedWithoutOrder();
        std::exit(0); // the sanitizer's own exit code when it reported
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the race went unreported";
#endif
}

} // namespace
