// The property list as the host reads it: the module's "PIPL" resource 16350
// in US English, compared byte for byte with an image built here from this
// file's own description of the properties, and walked property by property.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "WaverModule.h"
#include "curve/CurveParams.h"

namespace {

// Checks the resource in two ways: as one block against an image assembled here, and piece by
// piece as a reader would step through it. ExpectedImage frames the data from ExpectedProperties,
// whose parameter entries come from SettingsEntries; the tiling test uses that same table, with
// its CurveParams offsets, against the entries found. WalkProperties collects the properties by
// the lengths stored in the resource, and Find and CountedGbk work on what it collected. A changed
// property has to change in the resource and in ExpectedProperties alike, and kPropertyListSize
// and the expected count of 37 follow from them.
const WORD kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
const WORD kPropertyListId = 16350;
// 10 bytes of list header, 37 property headers of 16 (592), 200 bytes of data in the first 15
// properties, and 22 parameter entries of 100 (2200): 3002 in all.
const size_t kPropertyListSize = 3002;
const size_t kPropertyHeaderSize = 16;

std::vector<unsigned char> PropertyList() {
    return ResourceBytes(L"PIPL", kPropertyListId, kEnglishUS);
}

// Builds little-endian data the way the host lays it out.
struct Image {
    // The calls below append here and most return the image itself, so a chain of calls reads in
    // byte order.
    std::vector<unsigned char> bytes;

    // Low byte first: 0x0102 becomes 02 01. U32 builds on this, so the code "4KIM", 0x344B494D,
    // lies in the resource as 4D 49 4B 34, its letters reversed.
    Image &U16(uint16_t v) { return Byte(v & 0xff).Byte(v >> 8); }
    Image &U32(uint32_t v) { return U16(v & 0xffff).U16(v >> 16); }
    Image &Byte(unsigned v) {
        bytes.push_back((unsigned char)v);
        return *this;
    }
    Image &Bytes(std::initializer_list<unsigned> list) {
        for (unsigned v : list)
            Byte(v);
        return *this;
    }
    Image &Zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    // A four-character code: a 32-bit value whose first character is the
    // most significant byte.
    Image &Code(const char (&code)[5]) { return U32(FourCC(code)); }
    // Text padded with zero bytes to a field of the given size.
    Image &Text(const char *text, size_t field) {
        // The text must fit its field: field - n is unsigned and would wrap to a huge count. A
        // text exactly as long as the field gets no terminating zero.
        size_t n = strlen(text);
        bytes.insert(bytes.end(), text, text + n);
        return Zeros(field - n);
    }
    Image &Append(const Image &other) {
        bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
        return *this;
    }
};

// GBK encodings of the filter's name and category.
const std::initializer_list<unsigned> kGbkName = {0xB0, 0xDA, 0xB6, 0xAF};      // 摆动
// Given as bytes, so the expected image does not depend on the character set the compiler uses for
// narrow literals.
const std::initializer_list<unsigned> kGbkCategory = {0xC5, 0xA4, 0xC7, 0xFA};  // 扭曲

struct SettingsEntry {
    const char *name;
    uint32_t type;      // 0 a run of bytes, 2 16-bit, 3 32-bit
    uint32_t size;      // bytes of the settings block it covers
    size_t offset;      // where that field starts in CurveParams
};

// The settings block's description, with the CurveParams field each entry
// stands for.  Entries 4..11 and 13..20 are the first eight points one by one.
std::vector<SettingsEntry> SettingsEntries() {
    // Four 16-bit fields, 8 bytes together, come before the two arrays.
    std::vector<SettingsEntry> e = {
        {"Wrap", 2, 2, offsetof(CurveParams, edgeMode)},
        {"Intervals", 2, 2, offsetof(CurveParams, pointCount)},
        {"Start Index", 2, 2, offsetof(CurveParams, startIndex)},
        {"End Index", 2, 2, offsetof(CurveParams, endIndex)},
    };
    static const char *const values[] = {"value 1", "value 2", "value 3", "value 4",
                                         "value 5", "value 6", "value 7", "value 8"};
    static const char *const times[] = {"time 1", "time 2", "time 3", "time 4",
                                        "time 5", "time 6", "time 7", "time 8"};
    for (int i = 0; i < 8; ++i)
        e.push_back({values[i], 3, 4, offsetof(CurveParams, pointValue) + 4 * i});
    // Each array is 200 bytes: eight 4-byte values listed singly make 32, and this run of 168
    // covers the other 42.
    e.push_back({"remaining value array", 0, 168, offsetof(CurveParams, pointValue) + 32});
    for (int i = 0; i < 8; ++i)
        e.push_back({times[i], 3, 4, offsetof(CurveParams, pointTime) + 4 * i});
    e.push_back({"remaining time array", 0, 168, offsetof(CurveParams, pointTime) + 32});
    return e;
}

struct Property {
    // Four characters and the terminating zero; the array type is what lets FourCC take the key
    // directly.
    char key[5];
    uint32_t id;
    Image data;
};

// The order here is the order in the image. Each property's data is padded to a multiple of four
// bytes, which WalkProperties checks in the resource.
std::vector<Property> ExpectedProperties() {
    std::vector<Property> p;
    p.push_back({"kind", 0, Image().Code("4KFM")});
    // The count 5 covers four GBK bytes and a zero. With the count byte that makes 6, and two
    // zeros pad it to 8.
    p.push_back({"name", 0, Image().Byte(5).Bytes(kGbkName).Byte(0).Zeros(2)});
    p.push_back({"eMNA", 0, Image().Byte(12).Text("KTRXPR Waver", 15)});
    // The count 7 goes past the string's zero to the two bytes after it. With the count byte that
    // makes 8, and the four zeros bring it to 12.
    p.push_back({"catg", 0,
                 Image().Byte(7).Bytes(kGbkCategory).Byte(0).Bytes({0x72, 0x74}).Zeros(4)});
    p.push_back({"wx86", 0, Image().Text("ENTRYPOINT1", 16)});
    p.push_back({"ePVR", 0, Image().Bytes({0x02, 0x00, 0x03, 0x00})});
    p.push_back({"eSVR", 0, Image().Bytes({0x03, 0x00, 0x00, 0x00})});
    p.push_back({"eVER", 0, Image().Bytes({0x00, 0x06, 0x30, 0x00})});
    p.push_back({"vers", 0, Image().Bytes({0x00, 0x00, 0x04, 0x00})});
    p.push_back({"prty", 0, Image().Zeros(4)});
    p.push_back({"mode", 0, Image().Bytes({0x59, 0xC0, 0x00, 0x00})});
    p.push_back({"host", 0, Image().Code("4KIM")});
    p.push_back({"fici", 0,
                 Image()
                     .Bytes({0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00})
                     .Bytes({0x0A, 0x01, 0x00, 0x00, 0x04, 0x04, 0x04, 0x00})
                     .Bytes({0x04, 0x04, 0x04, 0x00, 0x0A, 0x01, 0x00, 0x00})
                     .Bytes({0x0A, 0x01, 0x00, 0x00})});
    p.push_back({"hstm", 0,
                 Image().U32(0).Code("Fltr").Code("Wvr ").Bytes({0x80, 0, 0, 0}).Zeros(4)});
    std::vector<SettingsEntry> entries = SettingsEntries();
    p.push_back({"aFLT", 0,
                 Image()
                     .U32(1)
                     .U32(2)
                     .U32(0)
                     .Bytes({0x4C, 0x00, 0x01, 0x00})
                     .U32((uint32_t)entries.size())
                     .Text("KTRXPR Waver", 48)});
    // An entry is numbered twice: the property id counts from 0, the index inside the data from 1.
    // The fields add up to 32 + 4 + 4 + 40 + 4 + 16 = 100 bytes, with the size at offset 80.
    for (size_t i = 0; i < entries.size(); ++i) {
        Image entry;
        entry.Text(entries[i].name, 32).U32((uint32_t)i + 1).U32(entries[i].type).Zeros(40);
        entry.U32(entries[i].size).Zeros(16);
        p.push_back({"aPAR", (uint32_t)i, entry});
    }
    return p;
}

Image ExpectedImage() {
    std::vector<Property> props = ExpectedProperties();
    Image image;
    // 2 + 4 + 4 = 10 bytes, which is where WalkProperties starts on the first property.
    image.U16(1).U32(0).U32((uint32_t)props.size());
    for (const Property &p : props) {
        // These four values are the kPropertyHeaderSize bytes before each property's data; the
        // length leaves the header itself out.
        image.Code("4KIM").U32(FourCC(p.key)).U32(p.id).U32((uint32_t)p.data.bytes.size());
        image.Append(p.data);
    }
    return image;
}

// Does no bounds check: the caller must know that at + 4 bytes exist. Widening each byte before
// the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t ReadU32(const std::vector<unsigned char> &b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
           (uint32_t)b[at + 3] << 24;
}

// Takes the most significant byte first, so 0x344B494D gives "4KIM" whatever the byte order in the
// resource.
std::string CodeText(uint32_t code) {
    char s[5] = {(char)(code >> 24), (char)(code >> 16), (char)(code >> 8), (char)code, 0};
    return s;
}

// One property as found in the resource.
struct FoundProperty {
    uint32_t vendor;
    uint32_t key;
    uint32_t id;
    std::vector<unsigned char> data;
};

// Walks the list by its own lengths; fails the test on a malformed layout.
void WalkProperties(const std::vector<unsigned char> &list, std::vector<FoundProperty> *found) {
    // Stops a missing or very short resource before the header bytes are read. A fatal failure
    // leaves only this function, so the tests check what was collected before they use it.
    ASSERT_GE(list.size(), 10u);
    EXPECT_EQ(list[0] | list[1] << 8, 1);
    EXPECT_EQ(ReadU32(list, 2), 0u);
    uint32_t count = ReadU32(list, 6);
    size_t at = 10;
    for (uint32_t n = 0; n < count; ++n) {
        SCOPED_TRACE("property " + std::to_string(n) + " at byte " + std::to_string(at));
        // Must come before the reads of the header, and also keeps the subtraction in the length
        // check below from wrapping.
        ASSERT_LE(at + kPropertyHeaderSize, list.size());
        FoundProperty p;
        p.vendor = ReadU32(list, at);
        p.key = ReadU32(list, at + 4);
        p.id = ReadU32(list, at + 8);
        uint32_t length = ReadU32(list, at + 12);
        // Not fatal: the walk can still step over an odd length, while a length beyond the end has
        // to stop it.
        EXPECT_EQ(length % 4, 0u) << CodeText(p.key);
        ASSERT_LE(length, list.size() - at - kPropertyHeaderSize);
        at += kPropertyHeaderSize;
        p.data.assign(list.begin() + at, list.begin() + at + length);
        at += length;
        found->push_back(p);
    }
    EXPECT_EQ(at, list.size()) << "bytes after the last property";
}

const FoundProperty *Find(const std::vector<FoundProperty> &props, const char (&key)[5]) {
    // Returns the first match only, as a pointer into props, good while that vector is left
    // unchanged. Keys can repeat, as "aPAR" does, so the tiling test gathers those itself.
    for (const FoundProperty &p : props)
        if (p.key == FourCC(key))
            return &p;
    return nullptr;
}

// The counted string at the start of a property's data, decoded from GBK.
std::wstring CountedGbk(const FoundProperty &p, size_t *countedLength) {
    *countedLength = p.data.empty() ? 0 : p.data[0];
    // Empty data ends here too, since 0 + 1 > 0. The marker texts make the caller's comparison
    // fail with a readable reason.
    if (*countedLength + 1 > p.data.size())
        return L"(overruns its property)";
    std::string bytes(p.data.begin() + 1, p.data.begin() + 1 + *countedLength);
    // The count may take in the zero and bytes after it: the category counts 7, but only the 4
    // bytes before the zero are decoded, giving two characters.
    bytes = bytes.substr(0, bytes.find('\0'));
    wchar_t text[16] = {};
    int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), text,
                                15);
    // The call returns 0 for invalid GBK, for an empty string, or for more than 15 characters.
    return n > 0 ? std::wstring(text, n) : L"(not GBK)";
}

TEST(PropertyList, IsOnlyInUSEnglish) {
    EXPECT_EQ(ResourceLanguages(L"PIPL", kPropertyListId), std::vector<WORD>{kEnglishUS});
}

TEST(PropertyList, MatchesTheHostLayoutByteForByte) {
    ASSERT_NE(WaverModule(), nullptr) << "cannot load the built module";
    std::vector<unsigned char> list = PropertyList();
    std::vector<unsigned char> expected = ExpectedImage().bytes;
    // Checks this file's own description first, so that a slip in it is not taken for a fault in
    // the resource.
    ASSERT_EQ(expected.size(), kPropertyListSize) << "the test's own image is off";
    ASSERT_EQ(list.size(), kPropertyListSize);
    for (size_t i = 0; i < list.size(); ++i)
        ASSERT_EQ(list[i], expected[i]) << "first difference at byte " << i;
}

TEST(PropertyList, WalksAsThirtySevenVendorPropertiesInOrder) {
    std::vector<FoundProperty> found;
    WalkProperties(PropertyList(), &found);
    std::vector<Property> expected = ExpectedProperties();
    ASSERT_EQ(found.size(), expected.size());
    // 15 general properties and 22 parameter entries.
    ASSERT_EQ(found.size(), 37u);
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE("property " + std::to_string(i));
        EXPECT_EQ(CodeText(found[i].vendor), "4KIM");
        EXPECT_EQ(CodeText(found[i].key), expected[i].key);
        EXPECT_EQ(found[i].id, expected[i].id);
        EXPECT_EQ(found[i].data.size(), expected[i].data.bytes.size());
    }
}

TEST(PropertyList, NameAndCategoryAreCountedGbkStrings) {
    std::vector<FoundProperty> found;
    WalkProperties(PropertyList(), &found);
    struct Case {
        const char key[5];
        size_t countedLength;  // zero bytes included
        const wchar_t *text;
    } const cases[] = {
        {"name", 5, L"摆动"},
        {"catg", 7, L"扭曲"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const FoundProperty *p = Find(found, c.key);
        ASSERT_NE(p, nullptr);
        size_t length = 0;
        EXPECT_EQ(CountedGbk(*p, &length), c.text);
        EXPECT_EQ(length, c.countedLength);
    }
}

TEST(PropertyList, NamesTheEntryPointTheModuleExports) {
    std::vector<FoundProperty> found;
    WalkProperties(PropertyList(), &found);
    const FoundProperty *p = Find(found, "wx86");
    ASSERT_NE(p, nullptr);
    ASSERT_FALSE(p->data.empty());
    // Has to hold before the std::string below, which reads up to the first zero. The 11-letter
    // name leaves five zeros in its 16 bytes.
    ASSERT_EQ(p->data.back(), 0) << "the name must be zero-terminated";
    std::string name((const char *)p->data.data());
    EXPECT_EQ(name, "ENTRYPOINT1");
    EXPECT_NE(GetProcAddress(WaverModule(), name.c_str()), nullptr);
}

// The description must follow CurveParams: a host that scripts the settings
// field by field would otherwise read the wrong bytes.
TEST(PropertyList, ParameterEntriesTileTheSettingsBlock) {
    std::vector<FoundProperty> found;
    WalkProperties(PropertyList(), &found);
    const FoundProperty *filter = Find(found, "aFLT");
    ASSERT_NE(filter, nullptr);
    ASSERT_GE(filter->data.size(), 20u);
    // Offset 16 follows three 32-bit values and four bytes; the size check above covers it.
    uint32_t entryCount = ReadU32(filter->data, 16);

    std::vector<SettingsEntry> fields = SettingsEntries();
    std::vector<const FoundProperty *> entries;
    for (const FoundProperty &p : found)
        if (p.key == FourCC("aPAR"))
            entries.push_back(&p);
    ASSERT_EQ(entries.size(), entryCount);
    ASSERT_EQ(entries.size(), fields.size());
    size_t offset = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const std::vector<unsigned char> &d = entries[i]->data;
        // Fatal, because the name and the reads at 32 and 80 rely on the full 100 bytes.
        ASSERT_EQ(d.size(), 100u);
        EXPECT_EQ(entries[i]->id, i);
        EXPECT_EQ(std::string((const char *)d.data()), fields[i].name);
        EXPECT_EQ(ReadU32(d, 32), i + 1) << "index";
        // offset is the sum of the sizes before this entry, so a gap or overlap shows here: entry
        // 4 must start at 8, entry 12 at 40 and entry 13 at 208.
        EXPECT_EQ(offset, fields[i].offset) << fields[i].name;
        offset += ReadU32(d, 80);
    }
    // The sizes add up to 8 + 200 + 200 = 408, so a field added to CurveParams without an entry,
    // or padding at its end, fails here.
    EXPECT_EQ(offset, sizeof(CurveParams));
}

}  // namespace
