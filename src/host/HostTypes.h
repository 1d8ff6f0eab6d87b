// Basic types and the calling convention shared by the filter module, the host
// utility library PLUGIN.dll and the host application.
#pragma once

#include <stdint.h>

// Every call that crosses a component boundary (the module's entry point, the
// library's functions, the host's callbacks and the procedures handed to the
// library) uses the C calling convention: the caller cleans the stack, so a
// caller and a callee that disagree on an argument's width still leave the
// stack balanced, and the exported names stay undecorated.  Only procedures
// that Windows itself calls (dialog and hook procedures) are stdcall.
#if defined(_WIN32) && !defined(_WIN64)
#define PI_CALL __cdecl
#define PI_WINCALL __stdcall
#else
#define PI_CALL
#define PI_WINCALL
#endif

// 16.16 fixed point: a signed 32-bit value with 16 fraction bits.
typedef int32_t Fixed;
static const Fixed kFixedOne = 0x10000;     // 1.0
static const Fixed kFixedHalf = 0x8000;     // 0.5

static inline Fixed FixedFromInt(int32_t i) { return (Fixed)((uint32_t)i << 16); }
static inline int32_t FixedWhole(Fixed f) { return f >> 16; }  // floor

// Four-character codes: the first character is the most significant byte.
static inline constexpr uint32_t FourCC(const char (&s)[5]) {
    return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
           ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3];
}

// A handle is a pointer to a master pointer, which points at the block.
typedef void **Handle;

// Token of an open descriptor, handed by address to the module's descriptor
// callbacks; a 32-bit value on the target, pointer-sized in native builds.
typedef uintptr_t DescriptorToken;

// Handle of a thread pool of the library; 0 is no pool.
typedef uintptr_t ThreadPoolHandle;
