// Records at the boundary between the host application and a filter module.
// The host lays them out; the module reads and writes only the named fields,
// at fixed byte offsets.  The reserved gaps belong to the host.  On the 32-bit
// target every offset is pinned by a compile-time check below; native builds
// (for sanitizer runs) have wider pointers and keep only the field order.
#pragma once

#include <stddef.h>
#include "HostTypes.h"

// A rectangle of pixels; bottom and right are exclusive.
struct Rect16 {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

static inline int32_t RectHeight(const Rect16 &r) { return (int32_t)r.bottom - r.top; }
static inline int32_t RectWidth(const Rect16 &r) { return (int32_t)r.right - r.left; }

// Host callbacks reached through the parameter block.
typedef uint8_t(PI_CALL *AbortProc)(void);                         // nonzero: stop
typedef void(PI_CALL *ProgressProc)(int32_t done, int32_t total);  // rows

// Window record: its first field is the host window's handle (an HWND).
struct WindowRecord {
    void *hostWindow;
};

// Passed instead of a HostParamBlock with the About selector.
struct AboutRecord {
    WindowRecord *aboutWindowInfo;
};

// Read callback table of the descriptor record.  Slots the module does not use
// are the host's own; this host puts its open/close and float readers there.
// Every host function that fails writes its error code into the error that
// the open call registered (the descriptor function's error) and returns it.
struct ReadCallbacks {
    // Opens the played-back descriptor of the context; 0 when there is none
    // (the module's callback is then not called).  Failures go to *error.
    DescriptorToken(PI_CALL *openReader)(uintptr_t context, int16_t *error);  // 0
    int16_t(PI_CALL *closeReader)(DescriptorToken token);                    // 4
    void *hostSlot8;                                                        // 8
    uint8_t(PI_CALL *readNextKey)(DescriptorToken token, uint32_t *key,    // 12
                                  int32_t unused1, int32_t unused2);
    int16_t(PI_CALL *readInteger)(DescriptorToken token, int32_t *value);  // 16
    // Next double of the current list item (a point list: value, time, ...).
    int16_t(PI_CALL *readFloat)(DescriptorToken token, double *value);     // 20
    void *hostSlot24[4];                                                    // 24..39
    int16_t(PI_CALL *readEnumerated)(DescriptorToken token, uint32_t *code);  // 40
    void *hostSlot44[3];                                                    // 44..55
    int16_t(PI_CALL *readCount)(DescriptorToken token, uint32_t *count);   // 56
    void *hostSlot60[4];                                                    // 60..75
};

// Write callback table of the descriptor record.  Host slots as above.
struct WriteCallbacks {
    // Opens a new descriptor for recording; 0 when the host does not record.
    DescriptorToken(PI_CALL *openWriter)(uintptr_t context, int16_t *error);  // 0
    int16_t(PI_CALL *closeWriter)(DescriptorToken token);                    // 4
    void *hostSlot8;                                                        // 8
    int16_t(PI_CALL *writeInteger)(DescriptorToken token, uint32_t key,    // 12
                                   int32_t value);
    // Appends a double to the list item of the key that writeCount began.
    int16_t(PI_CALL *writeFloat)(DescriptorToken token, uint32_t key,      // 16
                                 double value);
    void *hostSlot20[4];                                                    // 20..35
    int16_t(PI_CALL *writeEnumerated)(DescriptorToken token, uint32_t key,  // 36
                                      uint32_t type, uint32_t value);
    void *hostSlot40[3];                                                    // 40..51
    int16_t(PI_CALL *writeCount)(DescriptorToken token, uint32_t key,      // 52
                                 uint32_t count);
    void *hostSlot56[5];                                                    // 56..75
};

// Descriptor (scripting) record, reached through the parameter block.
struct DescriptorRecord {
    int16_t hostField0;               // 0
    int16_t playMode;                 // 2: while playing back, 1 = show the dialog
    int16_t recordMode;               // 4: the module writes 0 before recording
    int16_t hostField6[3];            // 6..11
    WriteCallbacks *writeCallbacks;   // 12
    ReadCallbacks *readCallbacks;     // 16
    void *hostField20[3];             // 20..31
};

// The parameter block handed to every selector but About.
struct HostParamBlock {
    int32_t hostField0;               // 0
    AbortProc abortCallback;          // 4
    ProgressProc progressCallback;    // 8
    Handle paramsHandle;              // 12: the settings block, 0 until created
    int32_t hostField16;              // 16
    int16_t planeCount;               // 20: planes of the image
    Rect16 areaRect;                  // 22: the area to filter
    uint8_t hostField30[18];          // 30..47
    int32_t bufferSpace;              // 48: bytes the module will allocate
    Rect16 inTileRect;                // 52: source pixels wanted next
    int16_t inFirstPlane;             // 60
    int16_t inLastPlane;              // 62
    Rect16 outTileRect;               // 64: destination pixels wanted next
    int16_t outFirstPlane;            // 72
    int16_t outLastPlane;             // 74
    uint8_t *inPixels;                // 76: delivered source pixels, or null
    int32_t inRowBytes;               // 80
    uint8_t *outPixels;               // 84: delivered destination pixels, or null
    int32_t outRowBytes;              // 88
    uint8_t floatingSelection;        // 92
    uint8_t maskAvailable;            // 93
    int16_t hostField94;              // 94
    Rect16 maskTileRect;              // 96: mask pixels wanted
    uint8_t hostField104[84];         // 104..187
    WindowRecord *windowInfo;         // 188: window owning the settings dialog
    uint8_t hostField192[12];         // 192..203
    uint32_t proxySupportInfo;        // 204: handed to CheckProxiesSupported
    DescriptorRecord *descriptorRecord;  // 208
    uint8_t hostField212[26];         // 212..237
    int16_t inPadding;                // 238: the module writes -2
    int16_t outPadding;               // 240
    int16_t maskPadding;              // 242
    int8_t featureLevel;              // 244: must be at least 1
    uint8_t hostField245[3];          // 245..247
    Fixed inSampleRate;               // 248: image pixels per delivered pixel
    Fixed maskSampleRate;             // 252
    int32_t hostField256;             // 256
    int16_t inExtraPlanes[4];         // 260..267
    int16_t hostField268;             // 268
    int16_t outExtraPlanes[4];        // 270..277
    uint8_t hostField278[38];         // 278..315
    void *hostServiceA;               // 316: must be non-null at SelStart
    void *hostServiceB;               // 320: must be non-null at SelStart
    uint8_t hostField324[32];         // 324..355
    uintptr_t descriptorContext;      // 356: handed to the descriptor functions
    uint8_t hostField360[40];         // 360..399
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(Rect16) == 8, "Rect16");
static_assert(offsetof(HostParamBlock, abortCallback) == 4, "abortCallback");
static_assert(offsetof(HostParamBlock, progressCallback) == 8, "progressCallback");
static_assert(offsetof(HostParamBlock, paramsHandle) == 12, "paramsHandle");
static_assert(offsetof(HostParamBlock, planeCount) == 20, "planeCount");
static_assert(offsetof(HostParamBlock, areaRect) == 22, "areaRect");
static_assert(offsetof(HostParamBlock, areaRect.left) == 24, "areaRect.left");
static_assert(offsetof(HostParamBlock, areaRect.bottom) == 26, "areaRect.bottom");
static_assert(offsetof(HostParamBlock, areaRect.right) == 28, "areaRect.right");
static_assert(offsetof(HostParamBlock, bufferSpace) == 48, "bufferSpace");
static_assert(offsetof(HostParamBlock, inTileRect) == 52, "inTileRect");
static_assert(offsetof(HostParamBlock, inFirstPlane) == 60, "inFirstPlane");
static_assert(offsetof(HostParamBlock, inLastPlane) == 62, "inLastPlane");
static_assert(offsetof(HostParamBlock, outTileRect) == 64, "outTileRect");
static_assert(offsetof(HostParamBlock, outFirstPlane) == 72, "outFirstPlane");
static_assert(offsetof(HostParamBlock, outLastPlane) == 74, "outLastPlane");
static_assert(offsetof(HostParamBlock, inPixels) == 76, "inPixels");
static_assert(offsetof(HostParamBlock, inRowBytes) == 80, "inRowBytes");
static_assert(offsetof(HostParamBlock, outPixels) == 84, "outPixels");
static_assert(offsetof(HostParamBlock, outRowBytes) == 88, "outRowBytes");
static_assert(offsetof(HostParamBlock, floatingSelection) == 92, "floatingSelection");
static_assert(offsetof(HostParamBlock, maskAvailable) == 93, "maskAvailable");
static_assert(offsetof(HostParamBlock, maskTileRect) == 96, "maskTileRect");
static_assert(offsetof(HostParamBlock, windowInfo) == 188, "windowInfo");
static_assert(offsetof(HostParamBlock, proxySupportInfo) == 204, "proxySupportInfo");
static_assert(offsetof(HostParamBlock, descriptorRecord) == 208, "descriptorRecord");
static_assert(offsetof(HostParamBlock, inPadding) == 238, "inPadding");
static_assert(offsetof(HostParamBlock, outPadding) == 240, "outPadding");
static_assert(offsetof(HostParamBlock, maskPadding) == 242, "maskPadding");
static_assert(offsetof(HostParamBlock, featureLevel) == 244, "featureLevel");
static_assert(offsetof(HostParamBlock, inSampleRate) == 248, "inSampleRate");
static_assert(offsetof(HostParamBlock, maskSampleRate) == 252, "maskSampleRate");
static_assert(offsetof(HostParamBlock, inExtraPlanes) == 260, "inExtraPlanes");
static_assert(offsetof(HostParamBlock, outExtraPlanes) == 270, "outExtraPlanes");
static_assert(offsetof(HostParamBlock, hostServiceA) == 316, "hostServiceA");
static_assert(offsetof(HostParamBlock, hostServiceB) == 320, "hostServiceB");
static_assert(offsetof(HostParamBlock, descriptorContext) == 356, "descriptorContext");
static_assert(offsetof(AboutRecord, aboutWindowInfo) == 0, "aboutWindowInfo");
static_assert(offsetof(WindowRecord, hostWindow) == 0, "hostWindow");
static_assert(offsetof(DescriptorRecord, playMode) == 2, "playMode");
static_assert(offsetof(DescriptorRecord, recordMode) == 4, "recordMode");
static_assert(offsetof(DescriptorRecord, writeCallbacks) == 12, "writeCallbacks");
static_assert(offsetof(DescriptorRecord, readCallbacks) == 16, "readCallbacks");
static_assert(offsetof(ReadCallbacks, readNextKey) == 12, "readNextKey");
static_assert(offsetof(ReadCallbacks, readInteger) == 16, "readInteger");
static_assert(offsetof(ReadCallbacks, readEnumerated) == 40, "readEnumerated");
static_assert(offsetof(ReadCallbacks, readCount) == 56, "readCount");
static_assert(offsetof(WriteCallbacks, writeInteger) == 12, "writeInteger");
static_assert(offsetof(WriteCallbacks, writeEnumerated) == 36, "writeEnumerated");
static_assert(offsetof(WriteCallbacks, writeCount) == 52, "writeCount");
static_assert(offsetof(ReadCallbacks, readFloat) == 20, "readFloat");
static_assert(offsetof(WriteCallbacks, writeFloat) == 16, "writeFloat");
static_assert(sizeof(ReadCallbacks) == 76 && sizeof(WriteCallbacks) == 76, "callback tables");
#endif
