// Layout of the property list (all integers little-endian; a four-character
// code is a little-endian 32-bit value, so its characters appear reversed):
//
//   header   int16 version (1) | int32 reserved (0) | int32 property count
//   property vendor code | key code | int32 id | int32 length | length data bytes
//
// Properties follow one another with no gaps.  Counted strings are a length
// byte followed by that many bytes.
#include "module/PropertyList.h"

#include "host/HostTypes.h"

namespace {

// Builds the value byte by byte, so the address needs no alignment and the host's byte order does
// not matter: the bytes 04 03 02 01 give 0x01020304. The caller must already have checked that
// four bytes are there.
uint32_t ReadU32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

const size_t kHeaderSize = 10;
const size_t kPropertyHeaderSize = 16;

// The bytes of a counted string up to its first NUL (the category's string
// carries bytes after a NUL that are not part of the text).
bool ReadCountedString(const Property &p, const char *what, std::string *text, std::string *error) {
    if (p.data.empty()) {
        *error = std::string("the ") + what + " property is empty";
        return false;
    }
    const size_t length = p.data[0];
    // The length byte takes up one byte of the property, hence the - 1; the empty case has
    // returned above, so the subtraction cannot wrap. A 6-byte property can declare at most 5.
    if (length > p.data.size() - 1) {
        *error = std::string("the ") + what + " string declares " + std::to_string(length) +
                 " bytes but its property holds only " + std::to_string(p.data.size() - 1);
        return false;
    }
    size_t end = 1;
    // The text starts at index 1, so it is end - 1 bytes long. For the bytes 5 B l u r 0 the loop
    // stops at index 5 and the text is Blur; a declared length of 0 gives an empty text and still
    // succeeds.
    while (end < 1 + length && p.data[end] != 0)
        ++end;
    text->assign((const char *)p.data.data() + 1, end - 1);
    return true;
}

// The entry point's name: NUL-terminated, within the property, and made of
// the characters an exported C name can have.
bool ReadEntryName(const Property &p, std::string *name, std::string *error) {
    size_t end = 0;
    while (end < p.data.size() && p.data[end] != 0)
        ++end;
    // Stopping at the end of the data means no NUL was found. When there is one, the bytes after
    // it are not looked at.
    if (end == p.data.size()) {
        *error = "the entry point name (wx86) is not terminated within its property";
        return false;
    }
    if (end == 0) {
        *error = "the entry point name (wx86) is empty";
        return false;
    }
    for (size_t i = 0; i < end; ++i) {
        const uint8_t c = p.data[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '@';
        if (!ok) {
            *error = "the entry point name (wx86) contains a byte that no exported name has";
            return false;
        }
    }
    name->assign((const char *)p.data.data(), end);
    return true;
}

// Walks the buffer with one offset and appends a property once its bytes are known to be there. On
// failure the list keeps the properties read before the bad one. The reserved header field and
// bytes left over after the last counted property are ignored.
bool ReadProperties(const uint8_t *bytes, size_t size, PropertyList *list, std::string *error) {
    if (size < kHeaderSize) {
        *error = "the property list is truncated: " + std::to_string(size) +
                 " bytes, less than its 10-byte header";
        return false;
    }
    const int version = (int16_t)(bytes[0] | (bytes[1] << 8));
    if (version != 1) {
        *error = "unknown property list version " + std::to_string(version) + " (expected 1)";
        return false;
    }
    const uint32_t count = ReadU32(bytes + 6);
    // A property takes at least its 16-byte header, which bounds the count before the loop starts:
    // 42 bytes leave room for (42 - 10) / 16 = 2 properties.
    const size_t room = (size - kHeaderSize) / kPropertyHeaderSize;
    if (count > room) {
        *error = "the property list declares " + std::to_string(count) +
                 " properties but its " + std::to_string(size) + " bytes hold at most " +
                 std::to_string(room);
        return false;
    }
    size_t at = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        // The count check above allowed for headers alone, and the data of earlier properties may
        // have used up that room. The offset never passes size, so size - at cannot wrap.
        if (size - at < kPropertyHeaderSize) {
            *error = "the property list is truncated in the header of property " +
                     std::to_string(i + 1) + " of " + std::to_string(count);
            return false;
        }
        Property p;
        p.vendor = ReadU32(bytes + at);
        p.key = ReadU32(bytes + at + 4);
        p.id = ReadU32(bytes + at + 8);
        const uint32_t length = ReadU32(bytes + at + 12);
        at += kPropertyHeaderSize;
        // Compared with what remains, not as at + length > size, because that sum could wrap where
        // size_t has 32 bits.
        if (length > size - at) {
            *error = "property " + std::to_string(i + 1) + " ('" + FourCCText(p.key) +
                     "') declares " + std::to_string(length) + " data bytes but only " +
                     std::to_string(size - at) + " remain";
            return false;
        }
        p.data.assign(bytes + at, bytes + at + length);
        at += length;
        list->properties.push_back(std::move(p));
    }
    return true;
}

}  // namespace

// The result points into the list's own vector, so it holds only until properties changes or the
// list goes away. The vendor code is not compared.
const Property *FindProperty(const PropertyList &list, uint32_t key) {
    for (const Property &p : list.properties)
        if (p.key == key)
            return &p;
    return nullptr;
}

std::string FourCCText(uint32_t code) {
    std::string s;
    // Goes from the top byte down, where the first character sits: 0x57767250 gives WvrP.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (code >> shift) & 0xff;
        if (c >= 0x20 && c < 0x7f) {
            s += (char)c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            s += "\\x";
            s += hex[c >> 4];
            s += hex[c & 15];
        }
    }
    return s;
}

// Clears the list first, so nothing of an earlier parse survives; after a failure it may be partly
// filled and its contents should not be relied on. The pointers from FindProperty stay good
// throughout, since properties no longer changes once ReadProperties is done.
bool ParsePropertyList(const uint8_t *bytes, size_t size, PropertyList *list, std::string *error) {
    *list = PropertyList();
    if (!ReadProperties(bytes, size, list, error))
        return false;

    const Property *kind = FindProperty(*list, FourCC("kind"));
    if (!kind || kind->data.size() < 4) {
        *error = kind ? "the kind property is shorter than a four-character code"
                      : "the property list has no kind property";
        return false;
    }
    list->kind = ReadU32(kind->data.data());
    // Tested before the remaining properties, so a module of another kind is reported as such and
    // not as one lacking an entry point.
    if (list->kind != FourCC("4KFM")) {
        *error = "not a filter module: its kind is '" + FourCCText(list->kind) +
                 "', a filter's is '4KFM'";
        return false;
    }

    const Property *entry = FindProperty(*list, FourCC("wx86"));
    if (!entry) {
        *error = "the property list names no entry point (no wx86 property)";
        return false;
    }
    if (!ReadEntryName(*entry, &list->entryName, error))
        return false;

    const Property *name = FindProperty(*list, FourCC("name"));
    if (!name) {
        *error = "the property list has no name property";
        return false;
    }
    if (!ReadCountedString(*name, "name", &list->name, error))
        return false;

    // The category only places the filter in a menu; a module without one is
    // still usable.
    if (const Property *catg = FindProperty(*list, FourCC("catg")))
        if (!ReadCountedString(*catg, "category", &list->category, error))
            return false;

    // Optional like the category, but a short one fails the whole parse. Its first four bytes are
    // skipped; the class code is read at 4 and the event code at 8, which is why 12 bytes are
    // needed.
    if (const Property *hstm = FindProperty(*list, FourCC("hstm"))) {
        if (hstm->data.size() < 12) {
            *error = "the scripting property (hstm) is shorter than its 12 bytes of codes";
            return false;
        }
        list->hasEvent = true;
        list->eventClass = ReadU32(hstm->data.data() + 4);
        list->eventCode = ReadU32(hstm->data.data() + 8);
    }
    return true;
}
