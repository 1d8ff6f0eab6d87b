// The settings file of the last run and the size limits of the files the
// host reads: a file that is not ours is refused, and a file far larger than
// its kind can be is refused without being read.
#include <windows.h>

#include <gtest/gtest.h>

#include "Script.h"
#include "SettingsFile.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::vector<uint8_t> SomeBlock() {
    std::vector<uint8_t> block(408);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (uint8_t)(i * 7);
    return block;
}

TEST(SettingsFile, TakesItsOwnFilesAndNoOthers) {
    std::vector<uint8_t> file, block;
    std::string error;
    ASSERT_TRUE(FormatSettingsFile(SomeBlock(), &file, &error)) << error;
    ASSERT_EQ(file.size(), kSettingsFileSize);
    ASSERT_EQ(ParseSettingsFile(file, "s.bin", &block, &error), kSettingsLoaded) << error;
    EXPECT_EQ(block, SomeBlock());

    struct Damage {
        const char *what;
        size_t at;      // byte changed, or the size cut to
        bool cut;
    };
    const Damage cases[] = {
        {"a letter of the mark", 0, false},
        {"the version", 4, false},
        {"the block size", 6, false},
        {"a byte short", kSettingsFileSize - 1, true},
        {"the header alone", 8, true},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> bad = file;
        if (d.cut)
            bad.resize(d.at);
        else
            bad[d.at] ^= 1;
        block = {1};
        EXPECT_EQ(ParseSettingsFile(bad, "s.bin", &block, &error), kSettingsDamaged);
        EXPECT_TRUE(block.empty());
        EXPECT_EQ(error, "s.bin: not a settings file of this version; it is ignored");
    }
    EXPECT_FALSE(FormatSettingsFile(std::vector<uint8_t>(407), &file, &error));
}

// A file that lies about its size on disk without taking the space, held
// open without sharing, so that any attempt to read it fails.
HANDLE MakeLockedSparseFile(const std::string &path, int64_t size) {
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    at.QuadPart = size;
    EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(h));
    return h;
}

TEST(SettingsFile, FilesBeyondTheirLimitAreNotRead) {
    TempFolder folder;
    // Reading 700 MB into a 32-bit process ran out of memory on every run.
    const std::string settings = folder.File("huge.bin");
    HANDLE held = MakeLockedSparseFile(settings, 700ll << 20);
    std::vector<uint8_t> block;
    std::string error;
    EXPECT_EQ(LoadSettingsFile(settings, &block, &error), kSettingsDamaged);
    EXPECT_EQ(error, settings + ": not a settings file of this version; it is ignored");
    CloseHandle(held);

    const std::string script = folder.File("huge.json");
    held = MakeLockedSparseFile(script, 300ll << 20);
    Script s;
    EXPECT_FALSE(LoadScriptFile(script, &s, &error));
    EXPECT_EQ(error, script + ": the script has 314572800 bytes; a script may have at most 1048576 (1 MiB)");
    CloseHandle(held);
}

}  // namespace
