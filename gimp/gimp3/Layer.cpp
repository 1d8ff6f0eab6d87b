/*
 * Does the planning for GIMP 3, whose images and drawables are objects: it checks the drawable,
 * chooses the filter's format and classifies the selection. The plan keeps plain pointers and
 * takes no reference to them. FilterDrawable calls PlanLayer at the start and again from replan,
 * on the same plan, so each call has to hold up against a layer deleted in between.
 */
#include "Layer.h"

#include "Pixels.h"
#include "Procedure.h"

namespace {

bool IsEightBit(GimpPrecision precision) {
    return precision == GIMP_PRECISION_U8_LINEAR || precision == GIMP_PRECISION_U8_NON_LINEAR ||
           precision == GIMP_PRECISION_U8_PERCEPTUAL;
}

}  // namespace

bool PlanLayer(GimpImage *image, GimpDrawable *drawable, LayerPlan *plan, std::string *error) {
    plan->image = image;
    plan->drawable = drawable;
    GimpItem *item = GIMP_ITEM(drawable);
    if (!gimp_image_is_valid(image) || !gimp_item_is_valid(item) ||
        !gimp_item_is_drawable(item)) {
        *error = "the layer is gone: it was deleted, or its image closed";
        return false;
    }
    if (gimp_item_is_group(item)) {
        *error = kGroupRefused;
        return false;
    }
    if (gimp_drawable_is_indexed(drawable)) {
        *error = kIndexedRefused;
        return false;
    }
    // Kept for the comparison further down: FilterFormat returns this very pointer for 8-bit
    // images and another format otherwise.
    const Babl *own = gimp_drawable_get_format(drawable);
    plan->format = FilterFormat(own, !IsEightBit(gimp_image_get_precision(image)));
    DrawableArea &a = plan->area;
    // A second call reuses the plan; without this reset a mask from before the dialog would stay
    // in an area that is now a rectangle or the whole drawable.
    a = DrawableArea();
    a.width = gimp_drawable_get_width(drawable);
    a.height = gimp_drawable_get_height(drawable);
    a.channels = babl_format_get_bytes_per_pixel(plan->format);
    if (!CheckDrawableSize(a, error))
        return false;
    // The bounds come back in the drawable's own coordinates, as ClassifySelection needs them,
    // while the selection's buffer is read at canvas offsets.
    if (!gimp_drawable_mask_intersect(drawable, &a.x, &a.y, &a.w, &a.h)) {
        a.area = kNothing;
        return true;
    }
    a.area = kWholeDrawable;
    if (gimp_selection_is_empty(image))
        return true;
    gint ox = 0, oy = 0;
    gimp_drawable_get_offsets(drawable, &ox, &oy);
    GeglBuffer *selection = gimp_drawable_get_buffer(GIMP_DRAWABLE(gimp_image_get_selection(image)));
    ClassifySelection(ReadSelectionLevels(selection, ox, oy, a), plan->format != own, &a);
    // The buffer is the caller's reference to drop; the levels were copied out of it, so the area
    // does not depend on it.
    g_object_unref(selection);
    return true;
}
