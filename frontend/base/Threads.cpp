#include "base/Threads.h"

#include <system_error>

bool StartThread(const char *what, std::function<void()> body, std::thread *thread,
                 std::string *error) {
    try {
        *thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error &e) {
        *error = std::string("cannot start a thread for ") + what + ": " + e.code().message();
        return false;
    }
}
