/*
 * Prints the report of a failed check and aborts, and walks a text byte by byte to decide whether
 * it is well-formed UTF-8.
 */
#include "FuzzSupport.h"

#include <stdio.h>
#include <stdlib.h>

void FuzzFail(const char *file, int line, const std::string &what) {
    fprintf(stderr, "\n==== fuzz check failed at %s:%d\n%s\n", file, line, what.c_str());
    fflush(stderr);
    abort();
}

bool IsPrintableUtf8(const std::string &text) {
    const uint8_t *p = (const uint8_t *)text.data(), *end = p + text.size();
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
            ++p;
            continue;
        }
        int extra;
        uint32_t code;
        // Leads 0xc0 and 0xc1 could start nothing but overlong two-byte forms, so they are refused
        // here, as stray continuation bytes are.
        if (c >= 0xc2 && c <= 0xdf) extra = 1, code = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) extra = 2, code = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) extra = 3, code = c & 0x07;
        else return false;
        // With a two-byte lead as the last byte, end - p is 1 and extra is 1, so the text is
        // refused before p[1] is read.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        p += extra + 1;
    }
    return true;
}
