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
    const Babl *own = gimp_drawable_get_format(drawable);
    plan->format = FilterFormat(own, !IsEightBit(gimp_image_get_precision(image)));
    DrawableArea &a = plan->area;
    a = DrawableArea();
    a.width = gimp_drawable_get_width(drawable);
    a.height = gimp_drawable_get_height(drawable);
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
    gimp_drawable_get_offsets(drawable, &ox, &oy);
    GeglBuffer *selection = gimp_drawable_get_buffer(GIMP_DRAWABLE(gimp_image_get_selection(image)));
    ClassifySelection(ReadSelectionLevels(selection, ox, oy, a), plan->format != own, &a);
    g_object_unref(selection);
    return true;
}

void ReadPixels(const LayerPlan &plan, uint8_t *pixels) {
    GeglBuffer *buffer = gimp_drawable_get_buffer(plan.drawable);
    ReadDrawablePixels(buffer, plan.format, plan.area, pixels);
    g_object_unref(buffer);
}

void WritePixels(const LayerPlan &plan, const uint8_t *pixels) {
    // The selection set aside is put back after the merge, all in the one
    // undo step.
    const bool setAside = SetSelectionAside(plan.area);
    gimp_image_undo_group_start(plan.image);
    GimpChannel *saved = nullptr;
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
        gimp_image_select_item(plan.image, GIMP_CHANNEL_OP_REPLACE, GIMP_ITEM(saved));
        gimp_image_remove_channel(plan.image, saved);
    }
    gimp_image_undo_group_end(plan.image);
}
