// The drawable a GIMP 2.10 run filters, as GIMP holds it, and the filter's
// area in it: the whole drawable, a rectangle of it, or a mask of grey
// levels.
#pragma once

#include <string>

#include <libgimp/gimp.h>

#include "FilterRun.h"

struct LayerPlan {
    gint32 image = -1, drawable = -1;
    const Babl *format = nullptr;  // the 8-bit format the filter sees the drawable in
    DrawableArea area;
};

// Checks that the drawable can be filtered (a layer, mask or channel that
// is not a group, not indexed, within the filter's size) and works out its
// area.
bool PlanLayer(gint32 image, gint32 drawable, LayerPlan *plan, std::string *error);

// The drawable's pixels, rows packed top to bottom, as the host's source
// file holds them.
void ReadPixels(const LayerPlan &plan, uint8_t *pixels);

// Puts the filtered pixels into the drawable as one undo step.  Only the
// area changes; undo brings back the drawable's exact bytes.
void WritePixels(const LayerPlan &plan, const uint8_t *pixels);
