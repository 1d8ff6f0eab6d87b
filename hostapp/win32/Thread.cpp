/*
 * Passes a function and its context to a new thread in a heap record, which the thread frees, or
 * the starter if creation fails.
 */
#include "win32/Thread.h"

#include <windows.h>

#include "win32/Text.h"

namespace {

struct ThreadStart {
    void (*body)(void *context);
    void *context;
};

DWORD WINAPI RunThread(void *parameter) {
    // Copied and freed before the body runs, so a body that never returns leaves no record behind.
    const ThreadStart start = *(ThreadStart *)parameter;
    delete (ThreadStart *)parameter;
    start.body(start.context);
    return 0;
}

}  // namespace

bool StartDetachedThread(void (*body)(void *context), void *context, std::string *error) {
    ThreadStart *start = new ThreadStart{body, context};
    HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
    if (!thread) {
        *error = "cannot start a thread: " + SystemErrorText(GetLastError());
        delete start;
        return false;
    }
    // Closing the handle does not stop the thread.
    CloseHandle(thread);
    return true;
}
