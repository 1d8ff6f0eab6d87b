#include "image/JpegQuality.h"

#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <jpeglib.h>

namespace {

// libjpeg reports errors by calling error_exit, which must not return.
struct ErrorJump {
    jpeg_error_mgr manager;
    jmp_buf back;
};

void JumpBack(j_common_ptr info) { longjmp(((ErrorJump *)info->err)->back, 1); }
void Quiet(j_common_ptr, int) {}

// The file's luminance and chrominance tables (slots 0 and 1), in natural
// order; false when the header cannot be read.  `tables[k][0]` is 0 for a
// slot the file does not define.
bool ReadTables(FILE *file, unsigned tables[2][DCTSIZE2]) {
    jpeg_decompress_struct info;
    ErrorJump error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JumpBack;
    error.manager.emit_message = Quiet;
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < DCTSIZE2; ++i)
            tables[k][i] = info.quant_tbl_ptrs[k] ? info.quant_tbl_ptrs[k]->quantval[i] : 0;
    jpeg_destroy_decompress(&info);
    return tables[0][0] != 0;
}

}  // namespace

// libjpeg turns a quality into tables (jpeg_set_quality) but has no call
// for the way back, so the estimate is made here as ImageMagick makes it:
// the quality whose tables lie nearest the file's.  Each candidate's tables
// are libjpeg's own, so a file that libjpeg (or a program using its scaling:
// cameras, editors, libvips, ImageMagick) wrote gets its quality exactly.
int EstimateJpegQuality(int fd) {
    const int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0)
        return -1;
    FILE *file = fdopen(own, "rb");
    if (!file) {
        close(own);
        return -1;
    }
    unsigned tables[2][DCTSIZE2];
    const bool read = ReadTables(file, tables);
    fclose(file);
    if (!read)
        return -1;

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
