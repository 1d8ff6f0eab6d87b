// Interface of the host utility library PLUGIN.dll, imported by name by the
// filter module and used by the host application.  All calls use PI_CALL.
#pragma once

#include "HostRecords.h"

#if defined(_WIN32) && defined(PLUGINLIB_BUILD)
#define PI_EXPORT __declspec(dllexport)
#define PI_EXPORT_BY_DEF  // exported through PLUGIN.def
#elif defined(_WIN32) && !defined(PLUGINLIB_STATIC)
#define PI_EXPORT __declspec(dllimport)
#define PI_EXPORT_BY_DEF  // reached through the import library's thunk
#else
#define PI_EXPORT
#define PI_EXPORT_BY_DEF
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define PI_PLAIN_NAME(name) __asm__("_" name)
#else
#define PI_PLAIN_NAME(name)
#endif

// Procedure run on every thread of a pool: (that thread's block, thread index).
typedef void(PI_CALL *ThreadProc)(void *block, int32_t threadIndex);

// Callback that the descriptor functions call with the descriptor open:
// (plug-in data, descriptor record, address of the token, address of the
// error).  Returns nonzero for success.
typedef uint8_t(PI_CALL *DescriptorProc)(void *data, DescriptorRecord *record,
                                         DescriptorToken *token, int16_t *error);

#ifdef __cplusplus
extern "C" {
#endif

// Memory.  A size below 0 fails.  NewPtr's block is not cleared.
PI_EXPORT void *PI_CALL NewPtr(int32_t size);
PI_EXPORT void *PI_CALL NewPtrClear(int32_t size);
PI_EXPORT Handle PI_CALL NewHandle(int32_t size);
PI_EXPORT void PI_CALL DisposePtr(void *block);  // NewPtr/NewPtrClear blocks; null is ignored
// Releases a handle from NewHandle together with its block (host side only).
PI_EXPORT void PI_CALL DisposeHandle(Handle handle);

// Fixed point.
PI_EXPORT Fixed PI_CALL FixMul(Fixed a, Fixed b);
PI_EXPORT Fixed PI_CALL FixDiv(Fixed a, Fixed b);
PI_EXPORT double PI_CALL Fix2X(Fixed f);
PI_EXPORT Fixed PI_CALL X2Fix(double d);
PI_EXPORT uint8_t PI_CALL EmptyRect(const Rect16 *rect);

// Proxy previews.  CalcProxyRect writes into proxy the area scaled down by
// the smallest whole factor f (1 or more) that makes it fit maxWidth x
// maxHeight: corner (area.top / f, area.left / f), truncating toward zero,
// and size ceil(height / f) x ceil(width / f); sampleRate = f in 16.16.  An
// empty area gives an empty proxy at its corner and rate 1.0.
PI_EXPORT void PI_CALL CalcProxyRect(int32_t maxWidth, int32_t maxHeight, const Rect16 *area,
                                     Rect16 *proxy, Fixed *sampleRate);
// proxySupportInfo is the host's statement whether it can deliver proxy
// pixels: nonzero when it can, 0 when it cannot.  The result is 1 or 0.
PI_EXPORT uint8_t PI_CALL CheckProxiesSupported(uint32_t proxySupportInfo);

// Window services (window arguments are HWNDs).
// ShowOutputBuffer draws block->outPixels over outTileRect (outRowBytes
// apart, outLastPlane - outFirstPlane + 1 interleaved planes: 1 or 2 grey,
// 3 or more red, green, blue and ignored extras) into the window's client
// area, scaled to fit with its proportions kept and centred; the margins take
// the button face colour.  Nothing is drawn without pixels, rows, columns or
// planes, or for more than 2^26 pixels.
PI_EXPORT void PI_CALL ShowOutputBuffer(HostParamBlock *block, void *window);
// ShowAlert shows string stringId of the calling module's string table (the
// module holding the call's return address) in a warning box owned by the
// thread's active window and titled like it; returns once it is dismissed.
// A string the module lacks shows nothing.
PI_EXPORT void PI_CALL ShowAlert(int16_t stringId);
PI_EXPORT void PI_CALL CenterWindow(void *window, int32_t flags);
// DoYield dispatches the messages already waiting in the thread's queue (a
// bounded number) without waiting for more; a quit message stays queued.
PI_EXPORT void PI_CALL DoYield(int32_t flags);
// A dialog procedure, so stdcall; its symbol carries no size decoration, so
// that it is exported and imported under its plain name.
PI_EXPORT_BY_DEF intptr_t PI_WINCALL AboutDlgProc(void *dialog, uint32_t message, uintptr_t wParam,
                                           intptr_t lParam) PI_PLAIN_NAME("AboutDlgProc");

// Thread pool.  A pool holds PIThreadsGetNumThreads() threads (one per
// logical processor, at most 16), each with a zero-filled parameter block of
// blockSize bytes.  PIThreadsDoAll calls proc(block j, j) for every index j
// at once and returns when all have returned; index 0 runs on the calling
// thread itself.  One DoAll at a time per pool; flags are ignored.
// PIThreadsInit returns 0 when memory or threads cannot be had (or blockSize
// is negative); PIThreadsGetParamsPtr returns null for an index outside the
// pool.
PI_EXPORT ThreadPoolHandle PI_CALL PIThreadsInit(int32_t blockSize);
PI_EXPORT int32_t PI_CALL PIThreadsGetNumThreads(void);
PI_EXPORT void *PI_CALL PIThreadsGetParamsPtr(ThreadPoolHandle pool, int32_t index);
PI_EXPORT void PI_CALL PIThreadsDoAll(int32_t flags, ThreadPoolHandle pool, ThreadProc proc);
PI_EXPORT void PI_CALL PIThreadsEndThreads(ThreadPoolHandle pool);

// Row resampler, one plane per call: for each of rows rows and each of width
// destination columns, the 16.16 source column map[r * width + x] is sampled
// from source row r and written to dst + r * dstRowBytes + x * dstStep.  The
// source row holds columns firstColumn .. firstColumn + columns - 1; src is
// the sample of column firstColumn of row 0, samples lie srcStep bytes and
// rows srcRowBytes apart.  Positions at or left of firstColumn take the first
// column's sample, positions at or right of the last column the last one's.
// In between, columns i = floor(position) and i + 1 are combined with the
// weight w = (fraction + 128) >> 8 (0 .. 256):
//   mode 1: nearest, column i + 1 from a fraction of one half on;
//   other modes (2 in the filter): linear, (a * (256 - w) + b * w + 128) >> 8.
// Any positions, strides and steps; nothing is written when rows, width or
// columns is below 1 or a pointer is null.  Source and destination must not
// overlap.  Bytes between a row's destination samples (the other planes) may
// be read and rewritten unchanged, so they must not be written by another
// thread during the call.  block is not used and may be null.
PI_EXPORT void PI_CALL Interpolate1D(HostParamBlock *block, const int32_t *map,
                                     const uint8_t *src, uint8_t *dst, int32_t rows,
                                     int16_t width, int32_t srcRowBytes, int32_t srcStep,
                                     int32_t dstRowBytes, int32_t dstStep, int32_t firstColumn,
                                     int16_t columns, int32_t mode);

// Descriptors.
PI_EXPORT void PI_CALL UtilReadDescriptors(void *data, DescriptorRecord *record,
                                           uintptr_t context, DescriptorProc proc,
                                           int16_t *error);
PI_EXPORT void PI_CALL UtilWriteDescriptors(void *data, DescriptorRecord *record,
                                            uintptr_t context, DescriptorProc proc,
                                            int16_t *error);
PI_EXPORT uint8_t PI_CALL UtilReadPointListDescriptor(DescriptorRecord *record, uintptr_t context,
                                                      DescriptorToken *token, uint32_t *count,
                                                      double *values, double *times,
                                                      int16_t *error);
PI_EXPORT uint8_t PI_CALL UtilWritePointListDescriptor(DescriptorRecord *record,
                                                       WriteCallbacks *writeCallbacks,
                                                       DescriptorToken *token, uint32_t key,
                                                       uint32_t *count, const double *values,
                                                       const double *times, int16_t *error);

// Test control: the nth allocation from now on (1 = the next one) fails, and
// only that one; 0 switches failures off.  Counts NewPtr, NewPtrClear and
// NewHandle alike.
PI_EXPORT void PI_CALL PITestFailAllocation(int32_t nth);

// The host's (and the tests') choice of pool size: from now on
// PIThreadsGetNumThreads() reports n (at most 16) and new pools hold that
// many threads; 0 returns to the processor count.  A host that runs several
// filters at once in separate processes gives each a share of the
// processors.  Pools made before the call keep their size.
PI_EXPORT void PI_CALL PISetThreadCount(int32_t n);

// Test control: nonzero lets the row resampler use AVX2 where the processor
// has it (as it does from the start), zero keeps it to the SSE2 baseline.
PI_EXPORT void PI_CALL PITestUseAvx2(int32_t use);

#ifdef __cplusplus
}
#endif
