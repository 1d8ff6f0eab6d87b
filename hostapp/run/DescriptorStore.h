// The host's descriptor store: the settings of one filter step as a sequence
// of items under four-character keys, and the read and write callback tables
// through which the utility library's descriptor functions (and so the
// filter) play them back and record them.
//
// Encoding.  A descriptor is an ordered list of items; keys may repeat.
//   integer     one signed 32-bit value          readInteger / writeInteger
//   enumerated  a type code and a value code     readEnumerated / writeEnumerated
//   list        a count, then 2 x count doubles  readCount, readFloat... /
//               in entry order, each entry a     writeCount, writeFloat...
//               (value, time) pair
// Reading walks the items with readNextKey; the read functions then read the
// current item.  readFloat hands out the current list's doubles in order and
// fails past the last one; a reader may stop early, the next readNextKey
// moves on regardless.  Writing appends items; writeFloat appends to the
// list that the last writeCount of the same key began, up to 2 x count
// doubles, and closing the writer fails if a list was left short.
//
// Errors.  The open call registers the caller's error address; every host
// function that fails writes its code there (unless an earlier error is
// already recorded), returns it, and leaves its output at 0.
#pragma once

#include <stdint.h>

#include <vector>

#include "host/HostRecords.h"

enum DescriptorItemType { kItemInteger, kItemEnumerated, kItemList };

struct DescriptorItem {
    uint32_t key = 0;
    DescriptorItemType type = kItemInteger;
    int32_t integer = 0;         // kItemInteger
    uint32_t enumType = 0;       // kItemEnumerated: the type code
    uint32_t enumValue = 0;      // kItemEnumerated: the value code
    uint32_t count = 0;          // kItemList: number of entries announced
    std::vector<double> floats;  // kItemList: value, time, value, time, ...
};

struct Descriptor {
    std::vector<DescriptorItem> items;
};

// Error codes of the host's descriptor functions.
enum : int16_t {
    kDescriptorNoItem = -27001,      // a read before the first or after the last item
    kDescriptorWrongType = -27002,   // the current item is of another type
    kDescriptorListEnd = -27003,     // readFloat past the last double of a list
    kDescriptorListFull = -27004,    // writeFloat without a list of that key, or beyond its count
    kDescriptorListShort = -27005,   // the writer was closed with a list not filled
    kDescriptorBadToken = -27006,    // a token this host did not hand out
};

// What descriptorContext points at: the descriptor to play back (null: none,
// openReader then answers 0) and the one to record into (null: this host
// does not record, openWriter answers 0).
struct DescriptorContext {
    const Descriptor *playback = nullptr;
    Descriptor *recording = nullptr;
};

ReadCallbacks *HostReadCallbacks();
WriteCallbacks *HostWriteCallbacks();

// Fills a descriptor record with this host's tables; playMode 1 asks the
// filter to show its dialog while playing back.
void InitDescriptorRecord(DescriptorRecord *record, int16_t playMode);

// Convenience builders for the items the host writes itself.
DescriptorItem IntegerItem(uint32_t key, int32_t value);
DescriptorItem EnumeratedItem(uint32_t key, uint32_t type, uint32_t value);
DescriptorItem PointListItem(uint32_t key, const std::vector<double> &values,
                             const std::vector<double> &times);
