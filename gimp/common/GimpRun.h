// What both GIMPs' plug-ins do through libgimp calls of the same names whose
// argument types differ (GIMP 2.10 names images and drawables by number,
// GIMP 3 by object): written once, as templates over the LayerPlan that
// each plug-in's Layer.h declares, and instantiated in each plug-in.
// Include it after <libgimp/gimp.h> and Layer.h.
#pragma once

#include <string>

#include "FilterRun.h"
#include "Pixels.h"
#include "Procedure.h"

// The drawable's pixels, rows packed top to bottom, as the host's source
// file holds them.
template <class Plan> void ReadPixels(const Plan &plan, uint8_t *pixels) {
    GeglBuffer *buffer = gimp_drawable_get_buffer(plan.drawable);
    ReadDrawablePixels(buffer, plan.format, plan.area, pixels);
    g_object_unref(buffer);
}

// Puts the filtered pixels into the drawable as one undo step.  Only the
// area changes; undo brings back the drawable's exact bytes (in an image of
// 8 bits a sample).  A selection set aside is put back after the merge,
// within the step.
template <class Plan> void WritePixels(const Plan &plan, const uint8_t *pixels) {
    const bool setAside = SetSelectionAside(plan.area);
    gimp_image_undo_group_start(plan.image);
    decltype(gimp_selection_save(plan.image)) saved{};
    if (setAside) {
        saved = gimp_selection_save(plan.image);
        gimp_selection_none(plan.image);
    }
    GeglBuffer *shadow = gimp_drawable_get_shadow_buffer(plan.drawable);
    const GeglRectangle area = WriteShadowPixels(shadow, plan.format, plan.area, pixels);
    g_object_unref(shadow);
    gimp_drawable_merge_shadow(plan.drawable, TRUE);
    gimp_drawable_free_shadow(plan.drawable);
    gimp_drawable_update(plan.drawable, area.x, area.y, area.width, area.height);
    if (setAside) {
        gimp_image_select_item(plan.image, GIMP_CHANNEL_OP_REPLACE, ItemOf(saved));
        gimp_image_remove_channel(plan.image, saved);
    }
    gimp_image_undo_group_end(plan.image);
}

// Plans the drawable and runs the filter on it, with GIMP's progress and
// messages; GIMP's status and, when it is not success, *message.
template <class Plan, class Image, class Drawable>
GimpPDBStatusType FilterDrawable(Image image, Drawable drawable, const FilterRequest &request,
                                 std::string *message) {
    Plan plan;
    if (!PlanLayer(image, drawable, &plan, message))
        return GIMP_PDB_EXECUTION_ERROR;
    if (plan.area.area == kNothing)
        return GIMP_PDB_SUCCESS;
    gimp_progress_init("Waver");
    DrawableAccess access;
    access.read = [&plan](uint8_t *pixels) { ReadPixels(plan, pixels); };
    access.write = [&plan](const uint8_t *pixels) { WritePixels(plan, pixels); };
    access.replan = [&plan, image, drawable](DrawableArea *area, std::string *error) {
        if (!PlanLayer(image, drawable, &plan, error))
            return false;
        *area = plan.area;
        return true;
    };
    access.progress = [](double fraction) { gimp_progress_update(fraction); };
    access.message = [](const std::string &text) { gimp_message(PlugInMessage(text).c_str()); };
    switch (RunFilter(plan.area, request, access, message)) {
    case kFiltered:
        gimp_progress_update(1.0);
        return GIMP_PDB_SUCCESS;
    case kCancelled:
        return GIMP_PDB_CANCEL;
    case kFailed:
        break;
    }
    return GIMP_PDB_EXECUTION_ERROR;
}
