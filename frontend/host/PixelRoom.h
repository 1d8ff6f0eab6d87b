// How much the shared folder can take, for the check that a run's pixels
// fit before any is decoded.
#pragma once

#include <stdint.h>

#include <string>

// The bytes of pixels the shared folder can take now: its free room, and
// on a memory file system no more than the machine's available memory.
uint64_t RoomForPixels(bool *inMemory);

// "640 KB", "12 MB": a size for messages.
std::string SizeText(uint64_t bytes);
