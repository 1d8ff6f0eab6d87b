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

// A channel as the item GIMP 2.10 selects by: its number.
inline gint32 ItemOf(gint32 channel) { return channel; }
