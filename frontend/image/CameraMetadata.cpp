// The camera's metadata, carried by exiv2 where libvips falls short: the
// library rewrites EXIF through libexif, which drops what it does not place
// (GPS and lens tags in IFD0 among them), and its TIFF saver keeps neither
// the EXIF IFD nor GPS and writes IPTC as a number array.  So once the
// library has written a JPEG, TIFF or WebP, the source's EXIF, IPTC and
// XMP are copied onto the written file, but for what describes the stored
// pixels (their size, layout, compression, orientation and thumbnail).
#include "image/CameraMetadata.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "image/Exiv2Names.h"

#include "image/ImageParts.h"

namespace {

std::string OwnName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// IFD0 tags that describe how the pixels are stored, which are the written
// file's own, and tags carried another way (the ICC profile, XMP, IPTC).
bool DescribesStorage(const Exiv2::Exifdatum &d) {
    static const uint16_t kTags[] = {
        0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x010a, 0x0111,
        0x0112, 0x0115, 0x0116, 0x0117, 0x011a, 0x011b, 0x011c, 0x0128, 0x013d, 0x0142,
        0x0143, 0x0144, 0x0145, 0x014a, 0x0152, 0x0153, 0x015b, 0x0201, 0x0202, 0x0211,
        0x0212, 0x0213, 0x02bc, 0x83bb, 0x8649, 0x8773,
    };
    if (d.groupName() != "Image")
        return false;
    for (uint16_t t : kTags)
        if (d.tag() == t)
            return true;
    return false;
}

// What goes from the source's EXIF into the output's: all but the storage
// tags and the thumbnail, which shows the pixels before the filter.
bool Carried(const Exiv2::Exifdatum &d) {
    const std::string group = d.groupName();
    return group != "Thumbnail" && group.compare(0, 8, "SubImage") != 0 && !DescribesStorage(d);
}

void SetIfPresent(Exiv2::ExifData &exif, const char *key, uint32_t value) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it != exif.end())
        it->setValue(std::to_string(value));
}

Exiv2::ExifData MergedExif(const Exiv2::ExifData &written, const Exiv2::ExifData &source,
                           const InputImage &input) {
    Exiv2::ExifData exif = written;
    for (auto it = exif.begin(); it != exif.end();)
        it = it->groupName() == "Thumbnail" ? exif.erase(it) : std::next(it);
    for (const Exiv2::Exifdatum &d : source)
        if (Carried(d))
            exif[d.key()] = d.value();
    // The pixels are upright now, at the size filtered.
    SetIfPresent(exif, "Exif.Image.Orientation", 1);
    SetIfPresent(exif, "Exif.Photo.PixelXDimension", (uint32_t)input.width);
    SetIfPresent(exif, "Exif.Photo.PixelYDimension", (uint32_t)input.height);
    return exif;
}

bool SameExif(const Exiv2::ExifData &a, const Exiv2::ExifData &b) {
    if (a.count() != b.count())
        return false;
    for (const Exiv2::Exifdatum &d : a) {
        auto other = b.findKey(Exiv2::ExifKey(d.key()));
        if (other == b.end() || other->toString() != d.toString())
            return false;
    }
    return true;
}

// Starts exiv2 once for the process, before any use.  Its XMP toolkit's
// start is not safe to run twice at once, and a batch's decoders reach
// exiv2 on threads of their own: one start for every caller (a static of
// each function's own let two threads start it together, which crashed).
void StartExiv2() {
    static const bool started = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        return true;
    }();
    (void)started;
}

}  // namespace

namespace {

// Drops the Photoshop segments (APP13) before a JPEG's first scan: exiv2
// cannot write IPTC beside a damaged one, which the library copied from
// the input as it was.  True when there were any.
bool DropPhotoshopSegments(std::vector<uint8_t> *bytes) {
    const std::vector<uint8_t> &b = *bytes;
    std::vector<uint8_t> kept(b.begin(), b.begin() + (long)std::min<size_t>(2, b.size()));
    size_t at = 2;
    bool dropped = false;
    while (at + 4 <= b.size() && b[at] == 0xff && b[at + 1] != 0xda) {
        const size_t length = 2 + ((size_t)b[at + 2] << 8 | b[at + 3]);
        if (at + length > b.size())
            break;
        if (b[at + 1] == 0xed)
            dropped = true;
        else
            kept.insert(kept.end(), b.begin() + (long)at, b.begin() + (long)(at + length));
        at += length;
    }
    if (!dropped)
        return false;
    kept.insert(kept.end(), b.begin() + (long)at, b.end());
    bytes->swap(kept);
    return true;
}

// The same for the file just written at `fd`, rewritten without them.
bool DropPhotoshopSegments(int fd) {
    const int rw = open(OwnName(fd).c_str(), O_RDWR | O_CLOEXEC);
    if (rw < 0)
        return false;
    struct stat st;
    std::vector<uint8_t> bytes;
    if (fstat(rw, &st) == 0 && st.st_size > 4) {
        bytes.resize((size_t)st.st_size);
        if (pread(rw, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
            bytes.clear();
    }
    bool dropped = DropPhotoshopSegments(&bytes);
    if (dropped)
        dropped = pwrite(rw, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size() &&
                  ftruncate(rw, (off_t)bytes.size()) == 0;
    close(rw);
    return dropped;
}

// The Photoshop image resources of a JPEG's APP13 segments before its
// first scan, as a TIFF's ImageResources tag holds them (without the
// segments' "Photoshop 3.0" header), up to the first resource that does
// not read whole: a TIFF keeps the block beside its IPTC, and exiv2 puts
// the IPTC it writes into the block's own IPTC resource.  Empty when there
// is none.
std::vector<uint8_t> JpegPhotoshopResources(int fd) {
    static const char kHeader[] = "Photoshop 3.0";  // with its NUL: 14 bytes
    std::vector<uint8_t> block;
    uint8_t marker[4];
    off_t at = 2;
    while (pread(fd, marker, 4, at) == 4 && marker[0] == 0xff && marker[1] != 0xda &&
           marker[1] != 0xd9) {
        const size_t length = (size_t)marker[2] << 8 | marker[3];
        if (length < 2)
            break;
        if (marker[1] == 0xed && length >= 2 + sizeof kHeader) {
            std::vector<uint8_t> segment(length - 2);
            if (pread(fd, segment.data(), segment.size(), at + 4) != (ssize_t)segment.size())
                break;
            if (memcmp(segment.data(), kHeader, sizeof kHeader) == 0)
                block.insert(block.end(), segment.begin() + sizeof kHeader, segment.end());
        }
        at += 2 + (off_t)length;
    }
    // Each resource: "8BIM", a 16-bit id, a Pascal name padded to an even
    // length, a 32-bit size and the data padded to an even length.
    size_t whole = 0;
    for (size_t r = 0; r + 12 <= block.size() && memcmp(&block[r], "8BIM", 4) == 0;) {
        const size_t name = (block[r + 6] + 2u) & ~1u;
        if (r + 6 + name + 4 > block.size())
            break;
        const uint8_t *s = &block[r + 6 + name];
        const size_t size = (size_t)s[0] << 24 | (size_t)s[1] << 16 | (size_t)s[2] << 8 | s[3];
        const size_t data = r + 6 + name + 4;
        if (size > block.size() - data)
            break;
        // The last resource's padding byte may be missing.
        r = whole = std::min(data + size + (size & 1), block.size());
    }
    block.resize(whole);
    return block;
}

// A JPEG input's Photoshop block into a TIFF's EXIF, where the library
// writes none of it: its resources (resolution, slices, paths, ...) stay
// with the image beside the IPTC.
void CarryPhotoshopBlock(const InputImage &input, Exiv2::ExifData *exif) {
    if (input.loader.compare(0, 8, "jpegload") != 0 ||
        exif->findKey(Exiv2::ExifKey("Exif.Image.ImageResources")) != exif->end())
        return;
    const std::vector<uint8_t> block = JpegPhotoshopResources(input.file->fd);
    if (block.empty())
        return;
    Exiv2::DataValue value(Exiv2::unsignedByte);
    value.read(block.data(), (long)block.size());
    exif->add(Exiv2::ExifKey("Exif.Image.ImageResources"), &value);
}

// The source's metadata as exiv2 reads it from the input file; null when
// exiv2 does not read the format or finds none (what the library wrote
// then stays).
ExivImagePtr SourceMetadata(const InputImage &input) {
    if (!input.file)
        return ExivImagePtr();
    try {
        ExivImagePtr source = Exiv2::ImageFactory::open(OwnName(input.file->fd));
        source->readMetadata();
        if (source->exifData().empty() && source->iptcData().empty() &&
            source->xmpData().empty())
            return ExivImagePtr();
        return source;
    } catch (const ExivError &) {
        return ExivImagePtr();
    }
}

// Puts the source's EXIF, IPTC and XMP into `written` (an output the
// library wrote, read by exiv2); false when it holds them already and
// need not be written.
bool MergeInto(Exiv2::Image &written, const Exiv2::Image &source, const InputImage &input,
               const std::string &suffix) {
    Exiv2::ExifData exif = MergedExif(written.exifData(), source.exifData(), input);
    if (suffix == ".tif")
        CarryPhotoshopBlock(input, &exif);
    // Most files hold nothing the library lost.
    if (SameExif(exif, written.exifData()) && source.iptcData().empty() &&
        source.xmpData().empty())
        return false;
    written.setExifData(exif);
    // WebP has no place for IPTC.
    if (!source.iptcData().empty() && suffix != ".webp")
        written.setIptcData(source.iptcData());
    if (!source.xmpData().empty()) {
        Exiv2::XmpData xmp = source.xmpData();
        auto o = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        if (o != xmp.end())
            o->setValue("1");
        written.setXmpData(xmp);
    } else if (!source.xmpPacket().empty()) {
        // A packet exiv2 cannot parse (a duplicate property, say) is no XMP
        // to it, and writing would drop the one the library copied from
        // the input: it goes in as it was.  (A TIFF's encoder takes it
        // from the XMP data's packet.)
        const std::string packet = source.xmpPacket();
        written.writeXmpFromPacket(true);
        written.xmpData().setPacket(packet);
        written.xmpData().usePacket(true);
    }
    return true;
}

void SetAspect(Exiv2::ExifData &exif, uint32_t x, uint32_t y) {
    exif["Exif.Image.XResolution"] = Exiv2::URational(x, 1);
    exif["Exif.Image.YResolution"] = Exiv2::URational(y, 1);
    exif["Exif.Image.ResolutionUnit"] = uint16_t(1);
}

// The head with its metadata merged and the aspect set, through exiv2's
// JPEG writer on the head alone (closed by an end-of-image marker, which
// exiv2 copies as it would the scans); false with exiv2's reason.
bool RewriteHead(const Exiv2::Image *source, const InputImage &input, const ExifAspect &aspect,
                 std::vector<uint8_t> *head, std::string *error) {
    std::vector<uint8_t> jpeg = *head;
    jpeg.push_back(0xff);
    jpeg.push_back(0xd9);
    ExivImagePtr written = Exiv2::ImageFactory::open(jpeg.data(), jpeg.size());
    written->readMetadata();
    bool changed = source && MergeInto(*written, *source, input, ".jpg");
    if (aspect.set) {
        SetAspect(written->exifData(), aspect.x, aspect.y);
        changed = true;
    }
    if (!changed)
        return true;
    written->writeMetadata();
    Exiv2::BasicIo &io = written->io();
    if (io.open() != 0) {
        *error = "cannot add the camera metadata: exiv2 kept no output";
        return false;
    }
    std::vector<uint8_t> out((size_t)io.size());
    const size_t got = (size_t)io.read(out.data(), out.size());
    io.close();
    if (got != out.size() || out.size() < 4 || out[0] != 0xff || out[1] != 0xd8 ||
        out[out.size() - 2] != 0xff || out[out.size() - 1] != 0xd9) {
        *error = "cannot add the camera metadata: exiv2 wrote no JPEG head";
        return false;
    }
    out.resize(out.size() - 2);
    head->swap(out);
    return true;
}

}  // namespace

bool CameraJpegHead(const InputImage &input, const ExifAspect &aspect, std::vector<uint8_t> *head,
                    std::string *error) {
    StartExiv2();
    ExivImagePtr source = SourceMetadata(input);
    if (!source.get() && !aspect.set)
        return true;
    // A damaged Photoshop block the library copied from the input fails
    // exiv2's writing: the head is tried once more without it.
    for (bool again = false;; again = true) try {
        return RewriteHead(source.get(), input, aspect, head, error);
    } catch (const ExivError &e) {
        if (!again && DropPhotoshopSegments(head))
            continue;
        *error = std::string(aspect.set && !source.get() ? "cannot write the aspect ratio: "
                                                   : "cannot add the camera metadata: ") +
                 e.what();
        return false;
    }
}

bool CopyCameraMetadata(const InputImage &input, const std::string &suffix, int fd,
                        std::string *error) {
    if (suffix != ".jpg" && suffix != ".tif" && suffix != ".webp")
        return true;
    StartExiv2();
    ExivImagePtr source = SourceMetadata(input);
    if (!source.get())
        return true;
    // A JPEG input's damaged Photoshop block, copied as it was, fails
    // exiv2's writing: the output is tried once more without it.
    for (bool again = false;; again = true) try {
        ExivImagePtr written = Exiv2::ImageFactory::open(OwnName(fd));
        written->readMetadata();
        if (MergeInto(*written, *source, input, suffix))
            written->writeMetadata();
        return true;
    } catch (const ExivError &e) {
        if (!again && suffix == ".jpg" && DropPhotoshopSegments(fd))
            continue;
        *error = std::string("cannot add the camera metadata: ") + e.what();
        return false;
    }
}

std::vector<uint8_t> UprightExif(const std::vector<uint8_t> &blob) {
    StartExiv2();
    static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    const size_t skip = blob.size() >= 6 && memcmp(blob.data(), kHeader, 6) == 0 ? 6 : 0;
    try {
        Exiv2::ExifData exif;
        const Exiv2::ByteOrder order =
            Exiv2::ExifParser::decode(exif, blob.data() + skip, (uint32_t)(blob.size() - skip));
        SetIfPresent(exif, "Exif.Image.Orientation", 1);
        for (auto it = exif.begin(); it != exif.end();)
            it = it->groupName() == "Thumbnail" ? exif.erase(it) : std::next(it);
        Exiv2::Blob out;
        Exiv2::ExifParser::encode(out, order, exif);
        return std::vector<uint8_t>(out.begin(), out.end());
    } catch (const ExivError &) {
        return {};
    }
}

std::vector<uint8_t> CarriedExif(const InputImage &input) {
    if (!input.file)
        return {};
    StartExiv2();
    try {
        ExivImagePtr source = Exiv2::ImageFactory::open(OwnName(input.file->fd));
        source->readMetadata();
        if (source->exifData().empty())
            return {};
        Exiv2::ExifData exif = MergedExif(Exiv2::ExifData(), source->exifData(), input);
        if (exif.empty())
            return {};
        // Upright, said outright: the library's writer would otherwise put
        // back the orientation it read from the input.
        exif["Exif.Image.Orientation"] = uint16_t(1);
        Exiv2::Blob out;
        Exiv2::ExifParser::encode(out, source->byteOrder() == Exiv2::invalidByteOrder
                                           ? Exiv2::littleEndian
                                           : source->byteOrder(),
                                  exif);
        return std::vector<uint8_t>(out.begin(), out.end());
    } catch (const ExivError &) {
        return {};
    }
}

namespace {

// The keys of EXIF data, but for those that say where its parts lie and
// those the library writes itself (the resolution from the image's).
std::vector<std::string> TagKeys(const Exiv2::ExifData &exif) {
    std::vector<std::string> keys;
    for (const Exiv2::Exifdatum &d : exif) {
        const std::string key = d.key();
        if (d.groupName() == "Thumbnail" || d.groupName() == "MakerNote" ||
            key == "Exif.Image.ExifTag" || key == "Exif.Image.GPSTag" ||
            key == "Exif.Photo.InteroperabilityTag" || key == "Exif.Image.XResolution" ||
            key == "Exif.Image.YResolution" || key == "Exif.Image.ResolutionUnit")
            continue;
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

std::vector<std::string> ExifTagsTheLibraryDrops(const std::vector<uint8_t> &blob) {
    StartExiv2();
    if (blob.empty())
        return {};
    try {
        Exiv2::ExifData given;
        Exiv2::ExifParser::decode(given, blob.data(), (uint32_t)blob.size());
        // The library's HEIF saver rewrites the block as its JPEG saver
        // does (through libexif): a 1 x 1 JPEG shows what it keeps.
        std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
        block.insert(block.end(), blob.begin(), blob.end());
        vips::VImage dot = vips::VImage::black(1, 1).cast(VIPS_FORMAT_UCHAR);
        vips_image_set_blob_copy(dot.get_image(), "exif-data", block.data(), block.size());
        std::vector<uint8_t> kept;
        VipsBlob *jpeg = dot.jpegsave_buffer();
        try {
            size_t length = 0;
            const void *bytes = vips_blob_get(jpeg, &length);
            const vips::VImage back = vips::VImage::new_from_buffer(bytes, length, "");
            size_t size = 0;
            if (vips_image_get_typeof(back.get_image(), "exif-data")) {
                const uint8_t *b = (const uint8_t *)back.get_blob("exif-data", &size);
                kept.assign(b, b + size);
            }
        } catch (const vips::VError &) {
        }
        vips_area_unref(VIPS_AREA(jpeg));
        Exiv2::ExifData written;
        if (kept.size() > 6)
            Exiv2::ExifParser::decode(written, kept.data() + 6, (uint32_t)(kept.size() - 6));
        const std::vector<std::string> left = TagKeys(written);
        std::vector<std::string> dropped;
        for (const std::string &key : TagKeys(given))
            if (std::find(left.begin(), left.end(), key) == left.end())
                dropped.push_back(key);
        return dropped;
    } catch (const ExivError &) {
        return {};
    } catch (const vips::VError &) {
        return {};
    }
}

int ExifOrientation(const std::vector<uint8_t> &blob) {
    StartExiv2();
    static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    const size_t skip = blob.size() >= 6 && memcmp(blob.data(), kHeader, 6) == 0 ? 6 : 0;
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, blob.data() + skip, (uint32_t)(blob.size() - skip));
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        const long o = it == exif.end() ? 1 : (long)ExivInteger(*it);
        return o >= 1 && o <= 8 ? (int)o : 1;
    } catch (const ExivError &) {
        return 1;
    }
}

int SourceTiffCompression(const InputImage &input) {
    if (!input.file || input.loader.compare(0, 8, "tiffload") != 0)
        return 0;
    StartExiv2();
    try {
        ExivImagePtr source = Exiv2::ImageFactory::open(OwnName(input.file->fd));
        source->readMetadata();
        auto it = source->exifData().findKey(Exiv2::ExifKey("Exif.Image.Compression"));
        return it == source->exifData().end() ? 1 : (int)ExivInteger(*it);
    } catch (const ExivError &) {
        return 0;
    }
}

std::vector<uint8_t> SourceTiffJpegTables(const InputImage &input) {
    if (!input.file || input.loader.compare(0, 8, "tiffload") != 0)
        return {};
    StartExiv2();
    try {
        ExivImagePtr source = Exiv2::ImageFactory::open(OwnName(input.file->fd));
        source->readMetadata();
        auto it = source->exifData().findKey(Exiv2::ExifKey("Exif.Image.JPEGTables"));
        if (it == source->exifData().end())
            return {};
        std::vector<uint8_t> tables(it->size());
        it->copy(tables.data(), Exiv2::invalidByteOrder);
        return tables;
    } catch (const ExivError &) {
        return {};
    }
}

bool SetExifAspect(int fd, uint32_t x, uint32_t y, std::string *error) {
    StartExiv2();
    try {
        ExivImagePtr written = Exiv2::ImageFactory::open(OwnName(fd));
        written->readMetadata();
        SetAspect(written->exifData(), x, y);
        written->writeMetadata();
        return true;
    } catch (const ExivError &e) {
        *error = std::string("cannot write the aspect ratio: ") + e.what();
        return false;
    }
}
