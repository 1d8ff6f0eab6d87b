// The property-list parser on byte buffers: a well-formed list and damaged
// variants of it, each refused with a message that says what is wrong.
#include <gtest/gtest.h>

#include <string.h>

#include "host/HostTypes.h"
#include "module/PropertyList.h"

namespace {

// Builds property lists byte by byte and checks what ParsePropertyList reads from them or why it
// refuses them. FilterProperties gives a well-formed set, Without and WithData alter it before
// Serialise lays it out, and Patched or a shortened copy damages the bytes afterwards. Damage made
// before serialising leaves the framing intact and tests the rules for single properties; damage
// made afterwards, or a false count, tests the bounds checks.
void PutU32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back((uint8_t)(v >> (8 * i)));
}

struct TestProperty {
    uint32_t key;
    std::vector<uint8_t> data;
};

// The length is passed because the data contains NUL bytes, at which a plain C string would end.
std::vector<uint8_t> Bytes(const char *s, size_t n) { return std::vector<uint8_t>(s, s + n); }

// The properties a filter module's list has: kind, name (GBK 摆动 counted,
// NUL), category (GBK 扭曲, NUL, "rt"), entry point, scripting codes.
std::vector<TestProperty> FilterProperties() {
    std::vector<uint8_t> kind;
    PutU32(kind, FourCC("4KFM"));
    std::vector<uint8_t> hstm;
    // Five 32-bit values, 20 bytes in all; the parser reports the second as the event class and
    // the third as the event code.
    PutU32(hstm, 0);
    PutU32(hstm, FourCC("Fltr"));
    PutU32(hstm, FourCC("Wvr "));
    PutU32(hstm, 128);
    PutU32(hstm, 0);
    // The order matters to the case cut at 90 bytes, which expects the entry point to be the
    // fourth property. The name's count of 5 covers four GBK bytes and a NUL; the category's count
    // of 7 covers four bytes, a NUL and two more. Zero bytes after the counted part bring them to
    // 8 and 12 bytes.
    return {
        {FourCC("kind"), kind},
        {FourCC("name"), Bytes("\x05\xb0\xda\xb6\xaf\x00\x00\x00", 8)},
        {FourCC("catg"), Bytes("\x07\xc5\xa4\xc7\xfa\x00\x72\x74\x00\x00\x00\x00", 12)},
        {FourCC("wx86"), Bytes("ENTRYPOINT1\0\0\0\0\0", 16)},
        {FourCC("hstm"), hstm},
    };
}

// The count is separate from the number of properties so that a list can declare more than it
// holds. The header is a 2-byte version, four zero bytes and the count at offset 6.
std::vector<uint8_t> Serialise(const std::vector<TestProperty> &props, uint32_t count) {
    std::vector<uint8_t> b = {1, 0};
    PutU32(b, 0);
    PutU32(b, count);
    for (const TestProperty &p : props) {
        // Each property header is four 32-bit values with the key second and the data length last.
        // PutU32 writes the low byte first, so the letters of a code appear reversed in the
        // buffer.
        PutU32(b, FourCC("4KIM"));
        PutU32(b, p.key);
        PutU32(b, 0);
        PutU32(b, (uint32_t)p.data.size());
        // No padding is added here; the well-formed set's data lengths are already multiples of 4.
        b.insert(b.end(), p.data.begin(), p.data.end());
    }
    return b;
}

std::vector<uint8_t> Serialise(const std::vector<TestProperty> &props) {
    return Serialise(props, (uint32_t)props.size());
}

std::vector<TestProperty> Without(uint32_t key) {
    std::vector<TestProperty> props = FilterProperties();
    for (size_t i = 0; i < props.size(); ++i)
        if (props[i].key == key)
            props.erase(props.begin() + i);
    return props;
}

// Serialise takes the length from the new data, so the list stays consistent and only the
// property's content can be the reason for a refusal.
std::vector<TestProperty> WithData(uint32_t key, std::vector<uint8_t> data) {
    std::vector<TestProperty> props = FilterProperties();
    for (TestProperty &p : props)
        if (p.key == key)
            p.data = data;
    return props;
}

TEST(PropertyList, ReadsTheFilterProperties) {
    const std::vector<uint8_t> bytes = Serialise(FilterProperties());
    PropertyList list;
    std::string error;
    ASSERT_TRUE(ParsePropertyList(bytes.data(), bytes.size(), &list, &error)) << error;
    EXPECT_EQ(list.kind, FourCC("4KFM"));
    EXPECT_EQ(list.entryName, "ENTRYPOINT1");
    EXPECT_EQ(list.name, "\xb0\xda\xb6\xaf");      // up to the NUL inside the count
    EXPECT_EQ(list.category, "\xc5\xa4\xc7\xfa");  // the bytes after its NUL are not text
    EXPECT_TRUE(list.hasEvent);
    EXPECT_EQ(list.eventClass, FourCC("Fltr"));
    EXPECT_EQ(list.eventCode, FourCC("Wvr "));
    ASSERT_EQ(list.properties.size(), 5u);
    // The raw data is kept whole, including the bytes that the category text leaves out.
    EXPECT_EQ(list.properties[2].data.size(), 12u);
}

TEST(PropertyList, CategoryIsOptional) {
    const std::vector<uint8_t> bytes = Serialise(Without(FourCC("catg")));
    PropertyList list;
    std::string error;
    // A list without a category is accepted, whereas one whose category has no data is refused
    // below.
    ASSERT_TRUE(ParsePropertyList(bytes.data(), bytes.size(), &list, &error)) << error;
    EXPECT_EQ(list.category, "");
}

struct DamageCase {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *message;  // part of the expected message
};

// Overwrites bytes without changing the size, so the patch must fit between at and the end. The
// list is taken by value, which leaves the caller's good copy intact for later cases.
std::vector<uint8_t> Patched(std::vector<uint8_t> b, size_t at, std::vector<uint8_t> with) {
    memcpy(b.data() + at, with.data(), with.size());
    return b;
}

TEST(PropertyList, RefusesDamagedLists) {
    const std::vector<uint8_t> good = Serialise(FilterProperties());
    std::vector<uint8_t> otherKind;
    PutU32(otherKind, FourCC("4KXM"));
    // The extreme values guard against 32-bit wraparound. A length of 0xfffffffc added to the
    // first data offset, 26, would wrap to 22 and seem to fit, so it has to be compared with the
    // bytes that remain. Cutting three bytes off the end leaves 17 of the last property's 20. In
    // the name case the count says 9 while three bytes follow it.
    const DamageCase cases[] = {
        {"empty", {}, "less than its 10-byte header"},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 9), "truncated"},
        {"version 2", Patched(good, 0, {2, 0}), "version 2"},
        // Guards against trusting a count that would walk off the buffer.
        {"count too large", Serialise(FilterProperties(), 1000), "declares 1000 properties"},
        {"count huge", Serialise(FilterProperties(), 0xffffffffu), "properties but its"},
        // Kind, name and category take 20 + 24 + 28 bytes; 8 bytes of the
        // fourth property's header remain.
        {"cut in a property header", std::vector<uint8_t>(good.begin(), good.begin() + 90),
         "truncated in the header of property 4"},
        // Length field of the first property (offset 10 + 12).
        {"length beyond the end", Patched(good, 22, {0xff, 0xff, 0, 0}), "declares 65535 data bytes"},
        {"length near 4 GiB", Patched(good, 22, {0xfc, 0xff, 0xff, 0xff}), "data bytes but only"},
        {"cut inside the data", std::vector<uint8_t>(good.begin(), good.end() - 3), "remain"},
        {"other kind", Serialise(WithData(FourCC("kind"), otherKind)), "kind is '4KXM'"},
        {"kind too short", Serialise(WithData(FourCC("kind"), {1, 2})), "shorter than"},
        {"no kind", Serialise(Without(FourCC("kind"))), "no kind property"},
        {"no wx86", Serialise(Without(FourCC("wx86"))), "no wx86 property"},
        {"wx86 unterminated", Serialise(WithData(FourCC("wx86"), Bytes("ENTRYPOI", 8))),
         "not terminated"},
        {"wx86 empty", Serialise(WithData(FourCC("wx86"), Bytes("\0\0\0\0", 4))), "is empty"},
        {"wx86 not a name", Serialise(WithData(FourCC("wx86"), Bytes("a b\0", 4))),
         "no exported name has"},
        {"no name", Serialise(Without(FourCC("name"))), "no name property"},
        {"name count too long", Serialise(WithData(FourCC("name"), Bytes("\x09\xb0\xda\0", 4))),
         "declares 9 bytes"},
        {"category empty", Serialise(WithData(FourCC("catg"), {})), "category property is empty"},
        {"hstm short", Serialise(WithData(FourCC("hstm"), {0, 0, 0, 0})), "hstm"},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new list and message for each case, so nothing from an earlier refusal can satisfy the
        // check.
        PropertyList list;
        std::string error;
        EXPECT_FALSE(ParsePropertyList(c.bytes.data(), c.bytes.size(), &list, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
    }
}

TEST(PropertyList, FourCCTextShowsUnprintableBytes) {
    EXPECT_EQ(FourCCText(FourCC("Wvr ")), "Wvr ");
    // The text starts with the highest byte: 0x41 is A, 0x00 and 0x01 are written as escapes, and
    // 0x42 is B.
    EXPECT_EQ(FourCCText(0x41000142), "A\\x00\\x01B");
}

}  // namespace
