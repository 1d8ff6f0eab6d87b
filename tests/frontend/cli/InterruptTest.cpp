// The stop signals' watcher: a signal becomes the stop flag, and the
// watcher's owner ends and joins it without that being taken for a stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/Interrupt.h"

namespace {

// Restores the signal mask and the stop flag this test changes.
struct RestoreSignals {
    sigset_t mask;
    RestoreSignals() { pthread_sigmask(SIG_SETMASK, nullptr, &mask); }
    ~RestoreSignals() {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        gStopRequested = false;
        gStopSignal = 0;
    }
};

TEST(InterruptTest, ASignalStopsAndTheOwnerEndsTheWatchWithoutOne) {
    RestoreSignals restore;
    std::string error;
    {
        StopWatch watch;
        ASSERT_TRUE(WatchStopSignals(&watch, &error)) << error;
        EndStopWatch(&watch);
        EXPECT_FALSE(watch.thread.joinable());
        // The signal that woke the watcher is not a stop.
        EXPECT_FALSE(gStopRequested);
    }
    StopWatch watch;
    ASSERT_TRUE(WatchStopSignals(&watch, &error)) << error;
    kill(getpid(), SIGHUP);
    // The watcher takes it at once; twenty seconds bound a loaded machine.
    for (int i = 0; i < 20000 && !gStopRequested; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gStopRequested);
    EXPECT_EQ(gStopSignal, SIGHUP);
    // The destructor ends it as EndStopWatch does.
}

}  // namespace
