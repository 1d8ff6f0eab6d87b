// Rows that arrive while a file is written: the writer waits for rows
// before it reads them, and says when it has finished with them, so that
// an image can be encoded while it is still being made, and the rows
// behind the writer given back.
#pragma once

#include <functional>
#include <string>

struct RowFeed {
    // Blocks until rows 0 <= row < end are in the pixels; false when they
    // never will be (the write then fails with *why).  Called from any of
    // the writer's threads, at once and in any order.
    std::function<bool(int end, std::string *why)> awaitRows;
    // The writer reads no row above `end` again.  Calls never overlap and
    // `end` never decreases; may be empty.
    std::function<void(int end)> doneWithRows;
};
