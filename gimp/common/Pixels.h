// A drawable's pixels and the selection through GEGL buffers, which both
// GIMPs hand out: what the plug-ins' Layer files share once each has asked
// its own GIMP for the buffers, the offsets and the formats.
#pragma once

#include <stdint.h>

#include <vector>

#include <gegl.h>

#include "FilterRun.h"

// The 8-bit format the filter sees a drawable in: its own where it has 8
// bits a sample; else the perceptual 8-bit format of its colour model and
// space, which GEGL converts to and back from (high bit depth).
const Babl *FilterFormat(const Babl *own, bool highBitDepth);

// The selection's grey levels over the drawable, 0 where it lies beyond the
// canvas.  The selection is an image-sized channel, the drawable sits at
// its offsets (ox, oy) on the canvas:
//
//   canvas (0,0) ─────────────────┐
//   │   (ox,oy) ┌── drawable ──┐  │
//   │           │ mask[0..w*h) │  │
//   │           └──────────────┘  │
//   └─────────────────────────────┘
std::vector<uint8_t> ReadSelectionLevels(GeglBuffer *selection, int ox, int oy,
                                         const DrawableArea &area);

// With the selection's bounds in *area already: a rectangle, the whole
// drawable or a mask.  `gimpBlends`: the mask is the selection's support
// only (every level above 0 as 255), for GIMP's merge to apply its levels.
void ClassifySelection(std::vector<uint8_t> levels, bool gimpBlends, DrawableArea *area);

// The drawable's pixels in `format`, rows packed top to bottom.
void ReadDrawablePixels(GeglBuffer *buffer, const Babl *format, const DrawableArea &area,
                        uint8_t *pixels);

// Puts the part of the filtered pixels a run changes (its rectangle, or
// all) into the shadow buffer and flushes it; returns that part.
GeglRectangle WriteShadowPixels(GeglBuffer *shadow, const Babl *format, const DrawableArea &area,
                                const uint8_t *pixels);

// Whether the selection is set aside for the shadow's merge.  The merge
// applies the selection as a mask.  A rectangle's mask is all or nothing
// and keeps the filter's result as it is; grey levels the filter has
// applied already must not be applied twice.
bool SetSelectionAside(const DrawableArea &area);
