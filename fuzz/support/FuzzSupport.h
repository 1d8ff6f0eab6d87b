// What every fuzz target shares: reading structured choices from the input
// bytes, and the failure report of a check the sanitizers cannot make.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

// Reports a broken invariant and aborts, which the fuzzer records as a
// finding together with the input.
[[noreturn]] void FuzzFail(const char *file, int line, const std::string &what);

#define FUZZ_CHECK(condition, what)                          \
    do {                                                     \
        if (!(condition)) FuzzFail(__FILE__, __LINE__, what); \
    } while (0)

// The input as a stream of choices.  Reading past the end gives zeros, so
// every input, however short, is a complete run.
struct ByteReader {
    const uint8_t *at;
    size_t left;

    uint8_t Byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    uint16_t U16() { return (uint16_t)(Byte() | (Byte() << 8)); }
    uint32_t U32() { return (uint32_t)U16() | ((uint32_t)U16() << 16); }
    uint64_t U64() { return (uint64_t)U32() | ((uint64_t)U32() << 32); }
    // Copies n bytes (zeros past the end).
    void Bytes(void *out, size_t n) {
        const size_t have = n < left ? n : left;
        memcpy(out, at, have);
        memset((uint8_t *)out + have, 0, n - have);
        at += have;
        left -= have;
    }
    bool Empty() const { return left == 0; }
};

// True when the text is well-formed UTF-8 without control characters other
// than the newline: what a message shown to the user may hold.
bool IsPrintableUtf8(const std::string &text);
