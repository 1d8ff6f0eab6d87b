// The loader on the built module and on damaged copies of it: the property
// list is read without running the module's code, and a copy whose list is
// missing, truncated or malformed is refused with a message, never a crash.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <sstream>

#include "commands/Commands.h"
#include "host/HostTypes.h"
#include "module/ModuleFile.h"
#include "TestSupport.h"
#include "win32/Text.h"

namespace {

// Feeds the module loader the built module, copies whose property list was patched, and files that
// were renamed inside or cut short, and checks which message each refusal gives. The real list is
// read from the module once, a patch alters a copy of it, and CopyWithPropertyList puts that copy
// into a new module file for ReadModuleInfo to refuse. The patches rely on the list's layout: a
// 10-byte header with the count at offset 6, then properties with 16-byte headers that end in the
// data length. The info command runs on the same kinds of file and is judged by its exit code and
// its two streams.
std::vector<uint8_t> RealPropertyList() {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(ReadPropertyListBytes(BuiltModulePath(), &bytes, &error)) << error;
    return bytes;
}

// A copy of the module whose property list resource holds these bytes.
std::string CopyWithPropertyList(const TempFolder &folder, const std::string &name,
                                 const std::vector<uint8_t> &bytes) {
    const std::string path = folder.File(name);
    // FALSE lets the copy overwrite an earlier file of that name, so every case starts again from
    // the undamaged module.
    EXPECT_TRUE(CopyFileW(Utf8ToWide(BuiltModulePath()).c_str(), Utf8ToWide(path).c_str(), FALSE));
    // FALSE keeps the module's other resources; TRUE would drop them all.
    HANDLE update = BeginUpdateResourceW(Utf8ToWide(path).c_str(), FALSE);
    EXPECT_NE(update, nullptr);
    // Type, number and language together identify a resource. If one differed from the module's
    // own, a second list would be added and the original would remain.
    EXPECT_TRUE(UpdateResourceW(update, L"PIPL", MAKEINTRESOURCEW(16350),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                (void *)bytes.data(), (DWORD)bytes.size()));
    // The file changes only here; passing TRUE would discard the update.
    EXPECT_TRUE(EndUpdateResourceW(update, FALSE));
    return path;
}

// Overwrites four bytes in place, low byte first: 5000 becomes 88 13 00 00. Nothing is inserted
// and the range is not checked, so at + 4 must not exceed the size.
void PutU32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

// Offset of the first property with this key in a property list.
size_t PropertyOffset(const std::vector<uint8_t> &b, uint32_t key) {
    size_t at = 10;
    // A property is looked at only if its whole 16-byte header fits: the key is at offset 4 and
    // the data length at offset 12.
    while (at + 16 <= b.size()) {
        const uint32_t k = b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | ((uint32_t)b[at + 7] << 24);
        const uint32_t length = b[at + 12] | (b[at + 13] << 8) | (b[at + 14] << 16);
        if (k == key)
            return at;
        // The next header follows the data directly, with no padding added to the length.
        at += 16 + length;
    }
    // ADD_FAILURE records the failure without leaving the function, so an offset still has to be
    // returned.
    ADD_FAILURE() << "no property " << key;
    return 0;
}

TEST(ModuleFile, ReadsTheBuiltModule) {
    PropertyList list;
    std::string error;
    ASSERT_TRUE(ReadModuleInfo(BuiltModulePath(), &list, &error)) << error;
    // The list holds GBK bytes, which are converted to compare with the UTF-8 literals.
    EXPECT_EQ(GbkToUtf8(list.name), "摆动");
    EXPECT_EQ(GbkToUtf8(list.category), "扭曲");
    EXPECT_EQ(list.entryName, "ENTRYPOINT1");
    EXPECT_EQ(list.eventCode, FourCC("Wvr "));
    // The damage cases below build on this count: declaring 38 makes the parser look for one
    // property more than there is.
    EXPECT_EQ(list.properties.size(), 37u);
}

TEST(ModuleFile, InfoPrintsTheListReadably) {
    std::ostringstream out, err;
    EXPECT_EQ(RunInfoCommand({BuiltModulePath()}, out, err), 0) << err.str();
    const std::string text = out.str();
    for (const char *expected : {"name:        摆动", "category:    扭曲", "entry point: ENTRYPOINT1",
                                 "event 'Wvr '", "aPAR 21"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_NE(text.find("\"remaining time array\" index 22, type 0, size 168"), std::string::npos)
        << text;
}

// One way to damage a list: patch edits the bytes in place and may shorten them, and message is a
// fragment that the refusal must contain. The lambdas capture nothing, so they convert to the
// plain function pointer.
struct Damage {
    const char *what;
    void (*patch)(std::vector<uint8_t> &list);
    const char *message;
};

TEST(ModuleFile, RefusesCopiesWithDamagedPropertyLists) {
    const std::vector<uint8_t> real = RealPropertyList();
    // Some cases hold numbers taken from this exact list, so a changed list stops the test here
    // instead of failing in confusing ways.
    ASSERT_EQ(real.size(), 3002u);
    // Offset 22 is the first property's length field, 10 + 12. The last property has 100 data
    // bytes, so its length field starts 104 bytes before the end; raising it to 104 leaves 100 of
    // 104 bytes, and cutting one byte off the list leaves 99 of 100. Data starts 16 bytes after a
    // property's offset, which is where the kind, entry name and name count are overwritten.
    const Damage cases[] = {
        {"count too large", [](std::vector<uint8_t> &b) { PutU32(b, 6, 38); }, "property 38 of 38"},
        {"count far too large", [](std::vector<uint8_t> &b) { PutU32(b, 6, 0x40000000); },
         "properties but its 3002 bytes"},
        {"first length beyond the end", [](std::vector<uint8_t> &b) { PutU32(b, 22, 5000); },
         "declares 5000 data bytes"},
        {"last length beyond the end",
         [](std::vector<uint8_t> &b) { PutU32(b, b.size() - 100 - 4, 104); }, "but only 100 remain"},
        {"other kind", [](std::vector<uint8_t> &b) { PutU32(b, PropertyOffset(b, FourCC("kind")) + 16, FourCC("4KXM")); },
         "not a filter module"},
        {"no wx86", [](std::vector<uint8_t> &b) { PutU32(b, PropertyOffset(b, FourCC("wx86")) + 4, FourCC("wx87")); },
         "no wx86 property"},
        {"wx86 without its NUL",
         [](std::vector<uint8_t> &b) { memset(b.data() + PropertyOffset(b, FourCC("wx86")) + 16, 'A', 16); },
         "not terminated"},
        {"name count beyond its property",
         [](std::vector<uint8_t> &b) { b[PropertyOffset(b, FourCC("name")) + 16] = 200; }, "declares 200 bytes"},
        {"cut to 3001 bytes", [](std::vector<uint8_t> &b) { b.resize(3001); }, "remain"},
        {"cut to the header", [](std::vector<uint8_t> &b) { b.resize(6); }, "10-byte header"},
    };
    TempFolder folder;
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one damage from adding to the next.
        std::vector<uint8_t> bytes = real;
        c.patch(bytes);
        const std::string path = CopyWithPropertyList(folder, "damaged.4kf", bytes);
        PropertyList list;
        std::string error;
        EXPECT_FALSE(ReadModuleInfo(path, &list, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
    }
}

TEST(ModuleFile, RefusesCopiesWithoutAPropertyListOrTruncated) {
    TempFolder folder;
    // Renaming the resource type in the resource directory (a counted UTF-16
    // name) leaves a module without a property list.
    const std::vector<uint8_t> file = ReadBytes(BuiltModulePath());
    // The name as the resource directory stores it: a 16-bit count of 4 characters, then each
    // character in two bytes.
    const uint8_t typeName[] = {4, 0, 'P', 0, 'I', 0, 'P', 0, 'L', 0};
    std::vector<uint8_t> renamed = file;
    const auto name = std::search(renamed.begin(), renamed.end(), typeName, typeName + 10);
    ASSERT_NE(name, renamed.end());
    // Index 8 is the low byte of the final L, so the type becomes PIPM while its length and all
    // offsets stay the same.
    name[8] = 'M';
    const std::string missing = folder.File("missing.4kf");
    ASSERT_TRUE(WriteBytes(missing, renamed));
    PropertyList list;
    std::string error;
    EXPECT_FALSE(ReadModuleInfo(missing, &list, &error));
    EXPECT_NE(error.find("no PIPL resource"), std::string::npos) << error;

    // Cut the file in the middle of the property list's bytes, and at half.
    const std::vector<uint8_t> real = RealPropertyList();
    // The list lies in the file as one unbroken run of bytes, so searching for it gives its file
    // offset; adding 1500 then cuts about halfway through its 3002 bytes.
    const auto at = std::search(file.begin(), file.end(), real.begin(), real.end());
    ASSERT_NE(at, file.end());
    const struct {
        size_t cut;
        const char *message;
    } cuts[] = {
        // The system maps the missing bytes as zeros: a cut list must not
        // pass for a whole one.
        {(size_t)(at - file.begin()) + 1500, "the file is truncated"},
        {file.size() / 2, "the file is truncated"},
        {64, "not a Windows module"},
        {0, "not a Windows module"},
    };
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.cut);
        const std::string path = folder.File("cut.4kf");
        ASSERT_TRUE(WriteBytes(path, std::vector<uint8_t>(file.begin(), file.begin() + c.cut)));
        // The string still holds the previous message, which could otherwise satisfy the next
        // check.
        error.clear();
        EXPECT_FALSE(ReadModuleInfo(path, &list, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
    }
}

TEST(ModuleFile, InfoListsGoodModulesAndRefusesDamagedOnes) {
    TempFolder folder;
    // The upper-case extension checks that the search for modules ignores case.
    ASSERT_TRUE(CopyFileW(Utf8ToWide(BuiltModulePath()).c_str(),
                          Utf8ToWide(folder.File("a.4KF")).c_str(), FALSE));
    ASSERT_TRUE(WriteBytes(folder.File("b.4kf"), {'M', 'Z', 0, 0}));
    ASSERT_TRUE(WriteBytes(folder.File("c.txt"), {'x'}));
    std::vector<std::string> modules;
    std::string error;
    ASSERT_TRUE(FindModules(folder.Path(), &modules, &error)) << error;
    // The text file is left out, but b.4kf is counted although it is only four bytes long: modules
    // are found by name, and their contents are judged when they are read.
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_NE(modules[0].find("a.4KF"), std::string::npos);

    std::ostringstream out, err;
    // One refused module is enough for exit code 1, yet the good one is still printed to the
    // output stream.
    EXPECT_EQ(RunInfoCommand({folder.Path()}, out, err), 1);
    EXPECT_NE(out.str().find("摆动"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("b.4kf: refused: not a Windows module"), std::string::npos)
        << err.str();

    // A separate error stream, as the first one already holds the refusal of b.4kf.
    std::ostringstream none;
    TempFolder empty;
    EXPECT_EQ(RunInfoCommand({empty.Path()}, out, none), 1);
    EXPECT_NE(none.str().find("no filter modules"), std::string::npos) << none.str();
}

}  // namespace
