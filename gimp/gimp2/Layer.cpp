/*
 * Works out from GIMP 2.10's image and drawable numbers what a run may filter: the 8-bit format,
 * the size and the selected area. PlanLayer runs once before the filter and again through replan
 * after the dialog closes, when the layer or selection may have changed. False means a refusal
 * with a reason; a selection that misses the drawable is no error and gives true with kNothing.
 */
#include "Layer.h"

#include "Pixels.h"
#include "Procedure.h"

namespace {

bool IsEightBit(GimpPrecision precision) {
    return precision == GIMP_PRECISION_U8_LINEAR || precision == GIMP_PRECISION_U8_GAMMA;
}

}  // namespace

bool PlanLayer(gint32 image, gint32 drawable, LayerPlan *plan, std::string *error) {
    plan->image = image;
    plan->drawable = drawable;
    if (!gimp_image_is_valid(image) || !gimp_item_is_valid(drawable) ||
        !gimp_item_is_drawable(drawable)) {
        *error = "the layer is gone: it was deleted, or its image closed";
        return false;
    }
    // A layer group also counts as a drawable, so the check above lets it through.
    if (gimp_item_is_group(drawable)) {
        *error = kGroupRefused;
        return false;
    }
    if (gimp_drawable_is_indexed(drawable)) {
        *error = kIndexedRefused;
        return false;
    }
    plan->format = FilterFormat(gimp_drawable_get_format(drawable),
                                !IsEightBit(gimp_image_get_precision(image)));
    DrawableArea &a = plan->area;
    a.width = gimp_drawable_width(drawable);
    a.height = gimp_drawable_height(drawable);
    // Counted in the filter's format, not the drawable's own: RGBA in 32-bit float takes 16 bytes
    // a pixel there but 4 here.
    a.channels = babl_format_get_bytes_per_pixel(plan->format);
    if (!CheckDrawableSize(a, error))
        return false;
    if (!gimp_drawable_mask_intersect(drawable, &a.x, &a.y, &a.w, &a.h)) {
        a.area = kNothing;
        return true;
    }
    a.area = kWholeDrawable;
    if (gimp_selection_is_empty(image))
        return true;
    gint ox = 0, oy = 0;
    gimp_drawable_offsets(drawable, &ox, &oy);
    GeglBuffer *selection = gimp_drawable_get_buffer(gimp_image_get_selection(image));
    // FilterFormat hands back the drawable's own format when nothing is converted, so differing
    // pointers mean high bit depth, where GIMP's merge applies the levels.
    ClassifySelection(ReadSelectionLevels(selection, ox, oy, a),
                      plan->format != gimp_drawable_get_format(drawable), &a);
    g_object_unref(selection);
    return true;
}
