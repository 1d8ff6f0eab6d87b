/*
 * Frames keys and values as length-prefixed records, and reads records and decimal numbers
 * strictly. ParseRecord keeps no state and starts from the first byte on each call: after
 * kRecordIncomplete the caller calls again with more bytes, and after kRecordComplete it moves on
 * by *used.
 */
#include "Records.h"

#include <string.h>

namespace {

bool KeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A decimal count without sign or leading zeros; false past `limit`.
bool ParseCount(const char *p, size_t n, size_t limit, size_t *value) {
    if (n == 0 || (n > 1 && p[0] == '0'))
        return false;
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        // Testing the limit after each digit keeps v small, so the multiplication cannot overflow
        // however many digits follow.
        v = v * 10 + (size_t)(p[i] - '0');
        if (v > limit)
            return false;
    }
    *value = v;
    return true;
}

}  // namespace

std::string FormatRecord(const std::string &key, const std::string &value) {
    // "id" with "ab12" becomes "id 4\nab12\n". Neither the key nor the size is checked here;
    // ParseRecord refuses what breaks the limits.
    return key + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

RecordParse ParseRecord(const char *data, size_t size, Record *record, size_t *used,
                        std::string *error) {
    // A length has at most as many digits as kMaxRecordBytes: more of them
    // without a newline is malformed, so a stream of garbage cannot grow the
    // reader's buffer without bound.
    const size_t maxDigits = std::to_string(kMaxRecordBytes).size();
    size_t key = 0;
    while (key < size && KeyChar(data[key]))
        ++key;
    // All bytes so far are key characters, so the key may still go on, unless it is already too
    // long. No bytes at all also count as incomplete.
    if (key == size)
        return key > kMaxKeyChars ? (*error = "a record's key is too long", kRecordMalformed)
                                  : kRecordIncomplete;
    if (key == 0 || key > kMaxKeyChars || data[key] != ' ') {
        *error = "a record does not start with a key and a space";
        return kRecordMalformed;
    }
    const char *newline = (const char *)memchr(data + key + 1, '\n', size - key - 1);
    if (!newline)
        return size - key - 1 > maxDigits
                   ? (*error = "a record's length is not a number", kRecordMalformed)
                   : kRecordIncomplete;
    size_t length = 0;
    if (!ParseCount(data + key + 1, (size_t)(newline - data) - key - 1, kMaxRecordBytes, &length)) {
        *error = "a record's length is not a number of at most " + std::to_string(kMaxRecordBytes);
        return kRecordMalformed;
    }
    const size_t start = (size_t)(newline - data) + 1;
    // The extra 1 is the closing newline. For "id 4\nab12\n", start is 5 and length 4, so all 10
    // bytes must be there.
    if (size - start < length + 1)
        return kRecordIncomplete;
    if (data[start + length] != '\n') {
        *error = "a record does not end where its length says";
        return kRecordMalformed;
    }
    // The record and *used are written only from here on; the other results leave them untouched.
    record->key.assign(data, key);
    record->value.assign(data + start, length);
    *used = start + length + 1;
    return kRecordComplete;
}

bool ParseIntegers(const std::string &text, int64_t *values, size_t count) {
    size_t i = 0;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0 && (i >= text.size() || text[i++] != ' '))
            return false;
        const bool negative = i < text.size() && text[i] == '-';
        if (negative)
            ++i;
        const size_t first = i;
        uint64_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            const uint64_t digit = (uint64_t)(text[i++] - '0');
            // Tests v * 10 + digit against INT64_MAX without computing it. The sign is applied
            // later, so the lowest int64_t is refused and the negation cannot overflow.
            if (v > ((uint64_t)INT64_MAX - digit) / 10)
                return false;
            v = v * 10 + digit;
        }
        // Refuses a missing number, leading zeros and "-0", so each number has just one spelling.
        if (i == first || (i - first > 1 && text[first] == '0') || (negative && v == 0))
            return false;
        values[k] = negative ? -(int64_t)v : (int64_t)v;
    }
    // Anything left over fails, even a trailing space; `values` has been written by then.
    return i == text.size();
}
