#include "run/RunInput.h"

#include "run/TileDelivery.h"

namespace {

bool CheckImage(const MappedImage *image, const char *what, std::string *error) {
    if (!image || !image->mapping || image->channels < 1 || image->channels > 4 ||
        image->width < 1 || image->height < 1 || image->width > kMaxSide ||
        image->height > kMaxSide) {
        *error = std::string("the ") + what + " must have 1 to 4 channels and 1 to " +
                 std::to_string(kMaxSide) + " pixels in each direction";
        return false;
    }
    return true;
}

}  // namespace

bool CheckRunInput(const RunRequest &request, Rect16 *area, std::string *error) {
    if (!CheckImage(request.source, "image", error) ||
        !CheckImage(request.dest, "destination", error))
        return false;
    const MappedImage &image = *request.source, &dest = *request.dest;
    if (dest.width != image.width || dest.height != image.height ||
        dest.channels != image.channels || !dest.writable) {
        *error = "the destination must be a writable image of the source's size and channels";
        return false;
    }
    *area = Rect16{0, 0, (int16_t)image.height, (int16_t)image.width};
    // The area starts as the whole image and is replaced only by a selection that passes. A false
    // return can therefore leave it already written.
    if (request.hasSelection) {
        const Rect16 &s = request.selection;
        if (RectEmpty(s) || s.top < 0 || s.left < 0 || s.bottom > image.height ||
            s.right > image.width) {
            *error = "the selection (x " + std::to_string(s.left) + ", y " +
                     std::to_string(s.top) + ", " + std::to_string(RectWidth(s)) + " x " +
                     std::to_string(RectHeight(s)) + ") is empty or reaches outside the " +
                     std::to_string(image.width) + " x " + std::to_string(image.height) +
                     " image";
            return false;
        }
        *area = s;
    }
    // A mask is optional. For a bad one, this message replaces the one CheckImage wrote.
    if (request.mask && (!CheckImage(request.mask, "mask", error) ||
                         request.mask->width != image.width ||
                         request.mask->height != image.height || request.mask->channels != 1)) {
        *error = "the mask must be a grey image of the image's size";
        return false;
    }
    return true;
}
