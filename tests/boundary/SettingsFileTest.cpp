// The settings file of the last run: a file of another version, or damaged,
// is refused, and only a block of the filter's size is written.
#include <gtest/gtest.h>

#include "SettingsFile.h"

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
    ASSERT_EQ(file.size(), kSettingsFileBytes);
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
        {"a byte short", kSettingsFileBytes - 1, true},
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
    // The mark alone tells this program's files from another's, whatever
    // their version.
    EXPECT_TRUE(HasSettingsMark({'W', 'V', 'R', 'S', 9, 9}));
    EXPECT_FALSE(HasSettingsMark({'W', 'V', 'R'}));
    EXPECT_FALSE(HasSettingsMark(std::vector<uint8_t>(416, 0)));
}

}  // namespace
