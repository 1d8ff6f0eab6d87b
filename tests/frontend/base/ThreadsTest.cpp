// A thread the system refuses becomes a message, and its body never runs.
#include <pthread.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/Threads.h"

namespace {

TEST(ThreadsTest, ARefusedThreadIsAMessage) {
    std::atomic<int> ran(0);
    std::thread t;
    std::string error;
    ASSERT_TRUE(StartThread("a test", [&] { ++ran; }, &t, &error)) << error;
    t.join();
    EXPECT_EQ(ran.load(), 1);

    // A default stack no system can map makes every new thread fail.
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, (size_t)1 << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    std::thread refused;
    const bool started = StartThread("a test", [&] { ++ran; }, &refused, &error);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (started)
        refused.join();
    EXPECT_FALSE(started);
    EXPECT_FALSE(refused.joinable());
    EXPECT_EQ(error.rfind("cannot start a thread for a test: ", 0), 0u) << error;
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
