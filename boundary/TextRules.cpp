/*
 * Checks and escapes byte strings, with Utf8SequenceLength as the one judge of what is
 * well-formed. IsUtf8 steps through a text by the lengths it returns and stops at the first 0,
 * while ShownText carries on past a 0 by escaping that byte. Nothing is shared between calls.
 */
#include "TextRules.h"

size_t Utf8SequenceLength(const uint8_t *p, size_t left) {
    if (left == 0)
        return 0;
    const uint8_t c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    uint32_t code, least;
    // c0 and c1 could only encode values below 0x80, and f5 upward only values past U+10FFFF, so
    // none of them starts a sequence.
    if (c >= 0xc2 && c <= 0xdf)
        n = 2, code = c & 0x1f, least = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, code = c & 0x0f, least = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, code = c & 0x07, least = 0x10000;
    else
        return 0;
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 af decodes to 0x2f, below the least of
    // 0x800, and ed a0 80 to the surrogate 0xd800.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return n;
}

bool IsUtf8(const std::string &text) {
    const uint8_t *p = (const uint8_t *)text.data();
    size_t left = text.size();
    while (left > 0) {
        const size_t n = Utf8SequenceLength(p, left);
        if (n == 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool IsPngKeyword(const std::string &key) {
    if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ' ||
        key.find("  ") != std::string::npos)
        return false;
    // Unsigned, since bytes from 161 up could be negative as plain char and fail the first test.
    for (unsigned char c : key)
        if (c < 32 || (c > 126 && c < 161))
            return false;
    return true;
}

std::string ShownText(const std::string &text, size_t most) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const uint8_t *p = (const uint8_t *)text.data();
    size_t left = text.size();
    while (left > 0) {
        // Counts bytes written, escapes included, before each piece, so no piece is split.
        if (out.size() >= most) {
            out += "...";
            break;
        }
        const size_t n = Utf8SequenceLength(p, left);
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        const bool c1 = n == 2 && p[0] == 0xc2 && p[1] < 0xa0;
        if (n == 1 && *p == '\\') {
            out += "\\\\";
        } else if (n == 1 && *p == '\n') {
            out += "\\n";
        } else if (n == 1 && *p == '\t') {
            out += "\\t";
        } else if (n == 0 || c1 || (n == 1 && (*p < 0x20 || *p == 0x7f))) {
            // With n 0 the common step below would never advance, so this branch moves on itself:
            // ff 41 gives \xffA.
            for (size_t i = 0; i < (c1 ? 2u : 1u); ++i) {
                out += "\\x";
                out += hex[p[i] >> 4];
                out += hex[p[i] & 15];
            }
            p += c1 ? 2 : 1;
            left -= c1 ? 2 : 1;
            continue;
        } else {
            out.append((const char *)p, n);
        }
        p += n;
        left -= n;
    }
    return out;
}
