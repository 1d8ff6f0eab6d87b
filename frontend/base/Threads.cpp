/*
 * Turns a refused thread into a false return with a message, and holds one process-wide flag.
 */
#include "base/Threads.h"

#include <atomic>
#include <system_error>

bool StartThread(const char *what, std::function<void()> body, std::thread *thread,
                 std::string *error) {
    // When construction throws, *thread is never assigned, so there is nothing new to join.
    try {
        *thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error &e) {
        *error = std::string("cannot start a thread for ") + what + ": " + e.code().message();
        return false;
    }
}

namespace {

std::atomic<bool> gThreadLeftRunning(false);

}  // namespace

void NoteThreadLeftRunning() { gThreadLeftRunning = true; }

bool ThreadsLeftRunning() { return gThreadLeftRunning.load(); }
