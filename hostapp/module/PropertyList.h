// The property list a filter module carries as a resource: what the host
// reads to find, name and call the filter without running any of its code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// One property: vendor code, key and id as four-character codes / numbers,
// and its data bytes (padded by the module to the length it declares).
struct Property {
    uint32_t vendor;
    uint32_t key;
    uint32_t id;
    std::vector<uint8_t> data;
};

// A parsed and checked property list.
struct PropertyList {
    std::vector<Property> properties;  // in resource order
    uint32_t kind = 0;                 // "4KFM" for a filter module
    std::string name;                  // the filter's name, GBK bytes up to the first NUL
    std::string category;              // its menu category, GBK bytes up to the first NUL
    std::string entryName;             // exported name of the entry point ("wx86")
    bool hasEvent = false;             // "hstm" present
    uint32_t eventClass = 0;           // scripting class code, e.g. "Fltr"
    uint32_t eventCode = 0;            // scripting event code, e.g. "Wvr "
};

// Resource type and id under which a module carries its property list.
static const char kPropertyListType[] = "PIPL";
static const int kPropertyListId = 16350;

// Parses the resource bytes.  Everything is checked against the buffer's
// size before it is read; a list that is truncated, malformed, of another
// kind than a filter, or lacks the entry point's name is refused with a
// message saying what is wrong.
bool ParsePropertyList(const uint8_t *bytes, size_t size, PropertyList *list, std::string *error);

// The first property with this key, or null.
const Property *FindProperty(const PropertyList &list, uint32_t key);

// "WvrP" for a code; unprintable bytes shown as \xNN.
std::string FourCCText(uint32_t code);
