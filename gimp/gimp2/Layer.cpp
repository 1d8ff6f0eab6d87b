#include "Layer.h"

namespace {

// The selection's grey levels over the drawable, 0 where it lies beyond the
// canvas.  The selection is an image-sized channel, the drawable sits at
// its offsets on the canvas:
//
//   canvas (0,0) ─────────────────┐
//   │   (ox,oy) ┌── drawable ──┐  │
//   │           │ mask[0..w*h) │  │
//   │           └──────────────┘  │
//   └─────────────────────────────┘
std::vector<uint8_t> ReadSelection(const LayerPlan &plan) {
    const DrawableArea &a = plan.area;
    gint ox = 0, oy = 0;
    gimp_drawable_offsets(plan.drawable, &ox, &oy);
    const gint32 selection = gimp_image_get_selection(plan.image);
    GeglBuffer *buffer = gimp_drawable_get_buffer(selection);
    // The levels as GIMP keeps them, linear coverage (what a selection
    // saved to a channel and exported holds): the buffer's own format, one
    // byte a pixel in an 8-bit image.
    const Babl *format = gegl_buffer_get_format(buffer);
    if (babl_format_get_bytes_per_pixel(format) != 1)
        format = babl_format("Y u8");
    std::vector<uint8_t> levels((size_t)a.width * a.height);
    const GeglRectangle rect = {ox, oy, a.width, a.height};
    gegl_buffer_get(buffer, &rect, 1.0, format, levels.data(), a.width, GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    return levels;
}

bool IsEightBit(GimpPrecision precision) {
    return precision == GIMP_PRECISION_U8_LINEAR || precision == GIMP_PRECISION_U8_GAMMA;
}

}  // namespace

bool PlanLayer(gint32 image, gint32 drawable, LayerPlan *plan, std::string *error) {
    plan->image = image;
    plan->drawable = drawable;
    if (!gimp_item_is_valid(drawable) || !gimp_item_is_drawable(drawable)) {
        *error = "the drawable is not a layer, a layer mask or a channel";
        return false;
    }
    if (gimp_drawable_is_indexed(drawable)) {
        *error = "indexed images are not filtered: convert the image to RGB first "
                 "(Image > Mode > RGB)";
        return false;
    }
    if (!IsEightBit(gimp_image_get_precision(image))) {
        *error = "only images of 8 bits per channel are filtered: convert this one first "
                 "(Image > Precision > 8 bit integer)";
        return false;
    }
    DrawableArea &a = plan->area;
    a.width = gimp_drawable_width(drawable);
    a.height = gimp_drawable_height(drawable);
    a.channels = gimp_drawable_bpp(drawable);
    plan->format = gimp_drawable_get_format(drawable);
    if (!CheckDrawableSize(a, error))
        return false;
    if (!gimp_drawable_mask_intersect(drawable, &a.x, &a.y, &a.w, &a.h)) {
        a.area = kNothing;
        return true;
    }
    a.area = kWholeDrawable;
    if (gimp_selection_is_empty(image))
        return true;
    std::vector<uint8_t> levels = ReadSelection(*plan);
    if (!IsRectangle(a, levels)) {
        a.area = kMask;
        a.mask.swap(levels);
    } else if (a.w != a.width || a.h != a.height) {
        a.area = kRectangle;
    }
    return true;
}

void ReadPixels(const LayerPlan &plan, uint8_t *pixels) {
    const DrawableArea &a = plan.area;
    GeglBuffer *buffer = gimp_drawable_get_buffer(plan.drawable);
    const GeglRectangle rect = {0, 0, a.width, a.height};
    gegl_buffer_get(buffer, &rect, 1.0, plan.format, pixels, a.width * a.channels,
                    GEGL_ABYSS_NONE);
    g_object_unref(buffer);
}

void WritePixels(const LayerPlan &plan, const uint8_t *pixels) {
    // The shadow's merge applies the selection as a mask.  A rectangle's
    // mask is all or nothing and keeps the filter's result as it is; grey
    // levels the filter has applied already must not be applied twice, so
    // the selection is set aside for the merge and put back after it, all
    // in the one undo step.
    const DrawableArea &a = plan.area;
    const bool setAside = a.area == kMask;
    gimp_image_undo_group_start(plan.image);
    gint32 saved = -1;
    if (setAside) {
        saved = gimp_selection_save(plan.image);
        gimp_selection_none(plan.image);
    }
    const bool rect = a.area == kRectangle;
    const GeglRectangle area = rect ? GeglRectangle{a.x, a.y, a.w, a.h}
                                    : GeglRectangle{0, 0, a.width, a.height};
    const size_t stride = (size_t)a.width * a.channels;
    GeglBuffer *shadow = gimp_drawable_get_shadow_buffer(plan.drawable);
    gegl_buffer_set(shadow, &area, 0, plan.format,
                    pixels + (size_t)area.y * stride + (size_t)area.x * a.channels, stride);
    gegl_buffer_flush(shadow);
    g_object_unref(shadow);
    gimp_drawable_merge_shadow(plan.drawable, TRUE);
    gimp_drawable_free_shadow(plan.drawable);
    gimp_drawable_update(plan.drawable, area.x, area.y, area.width, area.height);
    if (setAside) {
        gimp_image_select_item(plan.image, GIMP_CHANNEL_OP_REPLACE, saved);
        gimp_image_remove_channel(plan.image, saved);
    }
    gimp_image_undo_group_end(plan.image);
}
