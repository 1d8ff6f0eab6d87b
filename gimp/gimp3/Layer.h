// The drawable a GIMP 3 run filters, as GIMP holds it, and the filter's
// area in it: the whole drawable, a rectangle of it, or a mask of grey
// levels.
#pragma once

#include <string>

#include <libgimp/gimp.h>

#include "FilterRun.h"

struct LayerPlan {
    GimpImage *image = nullptr;
    GimpDrawable *drawable = nullptr;
    const Babl *format = nullptr;  // the 8-bit format the filter sees the drawable in
    DrawableArea area;
};

// Checks that the drawable can be filtered (a layer, mask or channel that
// is not a group, not indexed, within the filter's size) and works out its
// area.
bool PlanLayer(GimpImage *image, GimpDrawable *drawable, LayerPlan *plan, std::string *error);

// A channel as the item GIMP 3 selects by.
inline GimpItem *ItemOf(GimpChannel *channel) { return GIMP_ITEM(channel); }
