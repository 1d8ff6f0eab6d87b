/*
 * Moves pixels between GEGL buffers and the packed 8-bit arrays the filter works on. PlanLayer
 * picks the format with FilterFormat, then passes the selection's levels through ClassifySelection
 * to settle the area. Reading and writing the drawable must then use that same format and area,
 * because row strides come from width and channels.
 */
#include "Pixels.h"

const Babl *FilterFormat(const Babl *own, bool highBitDepth) {
    if (!highBitDepth)
        return own;
    const bool alpha = babl_format_has_alpha(own);
    // Alpha counts as a component: Y'A gives 2 - 1 = 1, grey, while R'G'B'A gives 4 - 1 = 3,
    // colour.
    const bool grey = babl_format_get_n_components(own) - (alpha ? 1 : 0) == 1;
    const char *name = grey ? (alpha ? "Y'A u8" : "Y' u8") : (alpha ? "R'G'B'A u8" : "R'G'B' u8");
    return babl_format_with_space(name, own);
}

std::vector<uint8_t> ReadSelectionLevels(GeglBuffer *selection, int ox, int oy,
                                         const DrawableArea &a) {
    // The levels as GIMP keeps them, linear coverage (what a selection
    // saved to a channel and exported holds): the buffer's own format, one
    // byte a pixel in an 8-bit image.
    const Babl *format = gegl_buffer_get_format(selection);
    if (babl_format_get_bytes_per_pixel(format) != 1)
        format = babl_format("Y u8");
    std::vector<uint8_t> levels((size_t)a.width * a.height);
    // The offsets may be negative: with ox = -20 the first 20 columns lie off the canvas and read
    // as 0, unselected.
    const GeglRectangle rect = {ox, oy, a.width, a.height};
    gegl_buffer_get(selection, &rect, 1.0, format, levels.data(), a.width, GEGL_ABYSS_NONE);
    return levels;
}

void ClassifySelection(std::vector<uint8_t> levels, bool gimpBlends, DrawableArea *a) {
    a->area = kWholeDrawable;
    if (!IsRectangle(*a, levels)) {
        a->area = kMask;
        if (gimpBlends)
            for (uint8_t &level : levels)
                level = level ? 255 : 0;
        a->mask.swap(levels);
        a->gimpBlends = gimpBlends;
    } else if (a->w != a->width || a->h != a->height) {
        a->area = kRectangle;
    }
}

void ReadDrawablePixels(GeglBuffer *buffer, const Babl *format, const DrawableArea &a,
                        uint8_t *pixels) {
    const GeglRectangle rect = {0, 0, a.width, a.height};
    gegl_buffer_get(buffer, &rect, 1.0, format, pixels, a.width * a.channels, GEGL_ABYSS_NONE);
}

GeglRectangle WriteShadowPixels(GeglBuffer *shadow, const Babl *format, const DrawableArea &a,
                                const uint8_t *pixels) {
    const GeglRectangle area = a.area == kRectangle ? GeglRectangle{a.x, a.y, a.w, a.h}
                                                    : GeglRectangle{0, 0, a.width, a.height};
    const size_t stride = (size_t)a.width * a.channels;
    // With width 100, 4 channels and a rectangle at (10, 20), the first byte is 20 * 400 + 10 * 4
    // = 8040; the stride stays the whole drawable's.
    gegl_buffer_set(shadow, &area, 0, format,
                    pixels + (size_t)area.y * stride + (size_t)area.x * a.channels, stride);
    gegl_buffer_flush(shadow);
    return area;
}

// Level 128 applied by both the filter and the merge would leave about a quarter of the effect
// instead of half.
bool SetSelectionAside(const DrawableArea &a) { return a.area == kMask && !a.gimpBlends; }
