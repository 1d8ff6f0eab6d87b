// The drawable a run filters, as GIMP holds it, and the filter's area in it:
// the whole drawable, a rectangle of it, or a mask of grey levels.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <libgimp/gimp.h>

enum AreaKind {
    kWholeDrawable,  // no selection, or one that holds the whole drawable
    kRectangle,      // a selection that is a rectangle, fully selected
    kMask,           // any other selection: its grey levels are the mask
    kNothing,        // the selection misses the drawable
};

struct LayerPlan {
    gint32 image = -1, drawable = -1;
    int32_t width = 0, height = 0;  // the drawable's pixels, whatever the canvas
    int32_t channels = 0;           // bytes per pixel: 1 grey .. 4 RGBA
    const Babl *format = nullptr;   // the drawable's own 8-bit format
    AreaKind area = kWholeDrawable;
    int32_t x = 0, y = 0, w = 0, h = 0;  // the selection's bounds, drawable pixels
    std::vector<uint8_t> mask;           // kMask: width * height grey levels
};

// Checks that the drawable can be filtered (8 bits a sample, not indexed,
// within the filter's size) and works out its area.
bool PlanLayer(gint32 image, gint32 drawable, LayerPlan *plan, std::string *error);

// The drawable's pixels, rows packed top to bottom (width * channels bytes
// a row), as the host's source file holds them.
void ReadPixels(const LayerPlan &plan, uint8_t *pixels);

// Puts the filtered pixels into the drawable as one undo step.  Only the
// area changes; undo brings back the drawable's exact bytes.
void WritePixels(const LayerPlan &plan, const uint8_t *pixels);
