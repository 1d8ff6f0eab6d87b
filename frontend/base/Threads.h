// Starting a thread fails when the process or the system has no thread or
// memory left for it; std::thread then throws std::system_error.  Every
// thread of the front end starts through StartThread, so that such a
// failure becomes a message that goes up like any other.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Starts `body` on *thread; false with "cannot start a thread for WHAT:
// REASON" when the system refuses one.
bool StartThread(const char *what, std::function<void()> body, std::thread *thread,
                 std::string *error);

// How long a stopped stage waits for a codec call that it runs on a thread
// of its own to return (once told to stop, most return within a strip)
// before it leaves the thread to finish on its own.  Leaving one is the
// only case of a thread that its starter does not join.
constexpr std::chrono::milliseconds kCodecCallGrace{400};

// A thread left to finish on its own after its caller has given up on it
// (a codec call that nothing interrupts) may still read memory the caller
// shares with it.  Once one is left, such memory is not unmapped: the
// pixels' mapping is replaced by empty pages, which the thread may read
// harmlessly until the process ends.
void NoteThreadLeftRunning();
bool ThreadsLeftRunning();
