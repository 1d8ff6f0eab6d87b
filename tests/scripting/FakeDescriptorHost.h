// An in-memory descriptor store standing in for a host's scripting services:
// it fills the read and write callback tables of a DescriptorRecord, plays
// back a list of items and records the items written.  One store is active
// at a time (the host functions are plain C functions); tests are
// single-threaded.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/HostRecords.h"

namespace fake {

enum class Kind { Integer, Enumerated, Count };

struct Item {
    Kind kind = Kind::Integer;
    uint32_t key = 0;
    int32_t integer = 0;          // Integer
    uint32_t type = 0, code = 0;  // Enumerated
    uint32_t count = 0;           // Count: points announced
    std::vector<double> list;     // Count: the doubles that follow it
};

inline Item Integer(uint32_t key, int32_t value) {
    Item i;
    i.kind = Kind::Integer;
    i.key = key;
    i.integer = value;
    return i;
}
inline Item Enumerated(uint32_t key, uint32_t type, uint32_t code) {
    Item i;
    i.kind = Kind::Enumerated;
    i.key = key;
    i.type = type;
    i.code = code;
    return i;
}
inline Item Points(uint32_t key, uint32_t count, std::vector<double> list) {
    Item i;
    i.kind = Kind::Count;
    i.key = key;
    i.count = count;
    i.list = std::move(list);
    return i;
}

// Error the store gives when a list is read past its end.
const int16_t kListEnd = -1711;

struct DescriptorHost {
    // Set up by the test.
    bool hasPlayback = true;      // openReader finds a descriptor
    bool records = true;          // openWriter opens one
    std::vector<Item> playback;
    int failAtCall = 0;           // this host call (1 = first after the open) fails
    int16_t failCode = -1702;
    bool failOpen = false;        // the open call itself fails
    int16_t closeCode = 0;        // what the close call reports
    bool moveToken = false;       // give the descriptor a new token after every call
    uintptr_t expectedContext = 0;

    // Observed.
    std::vector<Item> recorded;
    std::vector<std::string> log;  // host calls in order: "readNextKey", "writeFloat", ...
    int badTokens = 0;             // calls with a token other than the current one
    int badContexts = 0;
    int opens = 0, closes = 0;
    int floatsRead = 0;

    // Internal state of the open descriptor.
    DescriptorToken token = 0x7e57;
    DescriptorToken *tokenVariable = nullptr;  // set by tests that call a callback directly
    int16_t *error = nullptr;
    int calls = 0;
    size_t next = 0;     // index of the next item to announce
    size_t current = 0;  // index of the item announced last + 1 (0: none)
    size_t listPos = 0;

    ReadCallbacks readTable{};
    WriteCallbacks writeTable{};
    DescriptorRecord record{};

    DescriptorHost();
    ~DescriptorHost();
    DescriptorHost(const DescriptorHost &) = delete;
    DescriptorHost &operator=(const DescriptorHost &) = delete;

    // Opens the store as the reader would be opened by the library, for tests
    // that call a callback directly with their own token variable.
    void OpenDirectly(DescriptorToken *variable, int16_t *errorVariable);
};

}  // namespace fake
