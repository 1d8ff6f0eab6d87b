// Starting a thread fails when the process or the system has no thread or
// memory left for it; std::thread then throws std::system_error.  Every
// thread of the front end starts through StartThread, so that such a
// failure becomes a message that goes up like any other.
#pragma once

#include <functional>
#include <string>
#include <thread>

// Starts `body` on *thread; false with "cannot start a thread for WHAT:
// REASON" when the system refuses one.
bool StartThread(const char *what, std::function<void()> body, std::thread *thread,
                 std::string *error);

// A thread left to finish on its own after its caller has given up on it
// (a codec call that nothing interrupts) may still read memory the caller
// shares with it.  Once one is left, such memory is not unmapped: the
// pixels' mapping is replaced by empty pages, which the thread may read
// harmlessly until the process ends.
void NoteThreadLeftRunning();
bool ThreadsLeftRunning();
