// The PNG writer's row filters: the layout of the rows it writes, and the
// filter chosen for each row.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace pngwrite {

const size_t kWindow = 32768;  // what deflate can look back; a strip's dictionary

// The image as the writer sees it.
struct Layout {
    const uint8_t *pixels = nullptr;
    int width = 0, height = 0, channels = 0;
    size_t stride = 0;       // bytes of one row of pixels
    size_t filteredRow = 0;  // the filter-type byte and the filtered row
};

// Filters rows of the image, each with the filter (None, Sub, Up, Average,
// Paeth) whose output weighs least, ties to the earlier one: the choice
// libpng makes by default, which deflate does well on.  A row's choice
// depends on its pixels and the row above only, so any strip can filter its
// rows, or the rows before it, on its own.
class RowFilter {
  public:
    explicit RowFilter(const Layout &layout)
        : L(layout), zeros(layout.stride, 0), scratch(4 * layout.stride) {}

    // Writes row y's filter type and filtered bytes to out (filteredRow bytes).
    void Filter(int y, uint8_t *out);

  private:
    const Layout &L;
    std::vector<uint8_t> zeros;    // the row above the first
    std::vector<uint8_t> scratch;  // the Sub, Up, Average and Paeth candidates
};

// How many rows before row `first` FilteredTail filters.
int TailRows(const Layout &L, int first);

// The last (up to) 32 KB of the filtered bytes before row `first`.
std::vector<uint8_t> FilteredTail(const Layout &L, int first, RowFilter &filter);

}  // namespace pngwrite
