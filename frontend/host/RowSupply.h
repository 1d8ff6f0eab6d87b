// A single file's source and destination rows, handed to the host as the
// filter asks for them.
//
// The image is decoded whole into the source file while Wine starts, but
// the destination does not start as a copy of it: each destination row is
// filled from the source when the filter first asks for it, and source rows
// above the filter's requests go back to the system (the file's pages are
// freed), after their destination rows were filled.  So the two files
// together hold about one image while the filter runs, where a whole
// source beside a whole destination would hold two.  A filter that asks for
// rows that went has them decoded again from the file.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/SharedImage.h"

struct RowSupply {
    SharedImage *source = nullptr, *dest = nullptr;
    size_t rowBytes = 0;
    int32_t height = 0;
    int32_t lostRows = 0;          // source rows above this one went
    std::vector<uint8_t> filled;   // a flag per destination row: holds the source or the filter's
    // Decodes image rows first <= row < end into the source again.
    std::function<bool(int32_t first, int32_t end, std::string *error)> decodeAgain;
    // While the host filters a request: the work that follows it, and how
    // it failed.
    std::thread ahead;
    std::string aheadError;
};

// Sets up the supply of a decoded source and an untouched destination.
void BeginRowSupply(RowSupply *supply, SharedImage *source, SharedImage *dest, size_t rowBytes,
                    int32_t height);

// Puts rows top <= row < bottom of both files in place for the host.
// Then, while the host filters them, the source rows above `top` go and
// the destination rows of the next band are filled.  False with a message
// when rows that went cannot be decoded again, or there is no room for
// rows.
bool SupplyRows(RowSupply *supply, int32_t top, int32_t bottom, std::string *error);

// Once the filter is done: the destination rows it never asked for get
// the source's.  False with a message when there is no room for them.
bool FillRemainingRows(RowSupply *supply, std::string *error);

// Waits for the work a request left running; before the files go.
void EndRowSupply(RowSupply *supply);
