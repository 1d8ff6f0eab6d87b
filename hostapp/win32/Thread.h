// Starting the host's own threads, each checked the same way.
#pragma once

#include <string>

// Starts a thread that runs body(context) until it returns; nothing waits
// for it, and the process may end while it runs.  False with the system's
// reason when no thread can be started (body is then not called).
bool StartDetachedThread(void (*body)(void *context), void *context, std::string *error);
