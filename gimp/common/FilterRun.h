// One run of the filter on a drawable, for either GIMP: the drawable's
// pixels go to the Windows host through the shared pixel files, the host's
// answers come back as GIMP's progress, and the result goes into the
// drawable.  What differs between GIMP 2.10 and GIMP 3 (reading and
// writing the drawable, progress, messages) comes in as DrawableAccess.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "CurveItems.h"

enum AreaKind {
    kWholeDrawable,  // no selection, or one that holds the whole drawable
    kRectangle,      // a selection that is a rectangle, fully selected
    kMask,           // any other selection: its grey levels are the mask
    kNothing,        // the selection misses the drawable
};

// The drawable a run filters and the filter's area in it.
struct DrawableArea {
    int32_t width = 0, height = 0;       // the drawable's pixels, whatever the canvas
    int32_t channels = 0;                // bytes per pixel: 1 grey .. 4 RGBA
    AreaKind area = kWholeDrawable;
    int32_t x = 0, y = 0, w = 0, h = 0;  // the selection's bounds, drawable pixels
    std::vector<uint8_t> mask;           // kMask: width * height grey levels
    bool gimpBlends = false;             // kMask: the mask is the selection's support
                                         // (0 or 255); GIMP's merge applies its levels
};

// True when the levels (width * height of them) are 255 within the area's
// bounds and 0 outside them: the selection is that rectangle.
bool IsRectangle(const DrawableArea &area, const std::vector<uint8_t> &levels);

// Checks the drawable's size against what the filter takes; false with
// the reason.
bool CheckDrawableSize(const DrawableArea &area, std::string *error);

// What the run starts from, by GIMP's run mode.
struct FilterRequest {
    bool dialog = false;      // interactive: the filter's own dialog first
    uint64_t parentWindow = 0;  // with the dialog: GIMP's window it belongs to (an X
                                // window id), 0 when GIMP gives none
    CurveSettings curve;        // non-interactive: the points and the edge, as read
};

// The plug-in's own side of a run.
struct DrawableAccess {
    // The drawable's pixels, rows packed top to bottom (width * channels
    // bytes a row), as the host's source file holds them.
    std::function<void(uint8_t *pixels)> read;
    // Puts the filtered pixels into the drawable as one undo step.
    std::function<void(const uint8_t *pixels)> write;
    // The drawable's area planned anew, for a run whose dialog has closed;
    // false with the reason when the drawable is gone.  read and write
    // follow the new plan.
    std::function<bool(DrawableArea *area, std::string *error)> replan;
    std::function<void(double fraction)> progress;
    std::function<void(const std::string &text)> message;
};

enum FilterStatus { kFiltered, kCancelled, kFailed };

// Runs the filter on the area.  Only kFiltered changes the drawable (and
// not always: the selection may miss it once the dialog is closed);
// *message says why otherwise (empty for a cancelled dialog).
FilterStatus RunFilter(const DrawableArea &area, const FilterRequest &request,
                       const DrawableAccess &access, std::string *message);

// Wine's settings for the plug-in's host: the build's prefix, whatever
// GIMP's environment says, as with `./waver`: its fonts and the last
// settings are there.  Call once before a run.
void PlugInWineSettings();
