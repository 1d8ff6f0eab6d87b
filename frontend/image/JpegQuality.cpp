#include "image/JpegQuality.h"

#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// libjpeg reports errors by calling error_exit, which must not return.
struct ErrorJump {
    jpeg_error_mgr manager;
    jmp_buf back;
};

void JumpBack(j_common_ptr info) { longjmp(((ErrorJump *)info->err)->back, 1); }
// Counts the warnings, and shows none.
void CountWarning(j_common_ptr info, int level) {
    if (level < 0)
        ++info->err->num_warnings;
}

// The file's luminance and chrominance tables (slots 0 and 1), in natural
// order, and the warnings its header gave; false when the header cannot be
// read.  `tables[k][0]` is 0 for a slot the file does not define.
bool ReadTables(FILE *file, const unsigned char *bytes, size_t size, unsigned tables[2][DCTSIZE2],
                long *warnings) {
    jpeg_decompress_struct info;
    ErrorJump error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JumpBack;
    error.manager.emit_message = CountWarning;
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    if (file)
        jpeg_stdio_src(&info, file);
    else
        jpeg_mem_src(&info, bytes, (unsigned long)size);
    // Tables alone (a TIFF's JPEGTables) are a header too.
    jpeg_read_header(&info, file != nullptr);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < DCTSIZE2; ++i)
            tables[k][i] = info.quant_tbl_ptrs[k] ? info.quant_tbl_ptrs[k]->quantval[i] : 0;
    *warnings = error.manager.num_warnings;
    jpeg_destroy_decompress(&info);
    return tables[0][0] != 0;
}

}  // namespace

namespace {

// Reads the header of the open file (through a descriptor of its own, so
// that the file's offset stays as it is).
bool ReadHeader(int fd, unsigned tables[2][DCTSIZE2], long *warnings) {
    const int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0)
        return false;
    FILE *file = fdopen(own, "rb");
    if (!file) {
        close(own);
        return false;
    }
    const bool read = ReadTables(file, nullptr, 0, tables, warnings);
    fclose(file);
    return read;
}

// libjpeg turns a quality into tables (jpeg_set_quality) but has no call
// for the way back, so the estimate is made here as ImageMagick makes it:
// the quality whose tables lie nearest the file's.  Each candidate's tables
// are libjpeg's own, so a file that libjpeg (or a program using its scaling:
// cameras, editors, libvips, ImageMagick) wrote gets its quality exactly.
int NearestQuality(const unsigned tables[2][DCTSIZE2]) {
    jpeg_compress_struct maker;
    jpeg_error_mgr error;
    maker.err = jpeg_std_error(&error);
    jpeg_create_compress(&maker);
    int best = -1;
    long bestDistance = 0;
    for (int quality = 1; quality <= 100; ++quality) {
        jpeg_set_quality(&maker, quality, TRUE);
        long distance = 0;
        for (int k = 0; k < 2; ++k)
            for (int i = 0; tables[k][0] != 0 && i < DCTSIZE2; ++i)
                distance += labs((long)maker.quant_tbl_ptrs[k]->quantval[i] - (long)tables[k][i]);
        if (best < 0 || distance < bestDistance) {
            best = quality;
            bestDistance = distance;
        }
    }
    jpeg_destroy_compress(&maker);
    return best;
}

}  // namespace

bool JpegHeaderIsClean(int fd) {
    unsigned tables[2][DCTSIZE2];
    long warnings = 0;
    return ReadHeader(fd, tables, &warnings) && warnings == 0;
}

int EstimateJpegQuality(int fd) {
    unsigned tables[2][DCTSIZE2];
    long warnings = 0;
    return ReadHeader(fd, tables, &warnings) ? NearestQuality(tables) : -1;
}

int EstimateJpegTablesQuality(const std::vector<uint8_t> &jpegTables) {
    unsigned tables[2][DCTSIZE2];
    long warnings = 0;
    return !jpegTables.empty() &&
                   ReadTables(nullptr, jpegTables.data(), jpegTables.size(), tables, &warnings)
               ? NearestQuality(tables)
               : -1;
}

namespace {

// Stray bytes before the end marker that are no damage: the few that some
// writers pad the last scan with.  A decoder that lost its way in damaged
// data stops short of the end by dozens or hundreds.
const int kPaddingBytes = 16;

struct ScanCheck {
    jpeg_error_mgr manager;
    jpeg_progress_mgr progress;
    jmp_buf back;
    const std::atomic<bool> *stop = nullptr;
    bool inHeader = true;   // warnings of the header are the loader's to judge
    std::string reason;     // the first warning of the scans, or the error
};

void CheckExit(j_common_ptr info) {
    ScanCheck *check = (ScanCheck *)info->client_data;
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    check->reason = text;
    longjmp(check->back, 1);
}

void CheckWarning(j_common_ptr info, int level) {
    ScanCheck *check = (ScanCheck *)info->client_data;
    if (level >= 0 || check->inHeader)
        return;
    const jpeg_error_mgr &e = *info->err;
    if (e.msg_code == JWRN_EXTRANEOUS_DATA && e.msg_parm.i[1] == 0xd9 &&
        e.msg_parm.i[0] <= kPaddingBytes)
        return;
    CheckExit(info);
}

void CheckStop(j_common_ptr info) {
    ScanCheck *check = (ScanCheck *)info->client_data;
    if (check->stop->load()) {
        check->reason = "stopped";
        longjmp(check->back, 1);
    }
}

bool RunScanCheck(FILE *file, ScanCheck *check) {
    jpeg_decompress_struct info;
    info.err = jpeg_std_error(&check->manager);
    check->manager.error_exit = CheckExit;
    check->manager.emit_message = CheckWarning;
    if (setjmp(check->back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.client_data = check;
    check->progress.progress_monitor = CheckStop;
    info.progress = &check->progress;
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    check->inHeader = false;
    // An eighth of the size: every coefficient is still decoded, but the
    // transform and the colour conversion cost next to nothing.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)((j_common_ptr)&info, JPOOL_IMAGE,
                                               info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, row, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

bool CheckJpegScans(int fd, const std::atomic<bool> &stop, std::string *reason) {
    const int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    FILE *file = own >= 0 ? fdopen(own, "rb") : nullptr;
    if (!file) {
        if (own >= 0)
            close(own);
        *reason = "cannot open the file again to check it";
        return false;
    }
    ScanCheck check;
    check.stop = &stop;
    const bool ok = RunScanCheck(file, &check);
    fclose(file);
    if (!ok)
        *reason = check.reason;
    return ok;
}
