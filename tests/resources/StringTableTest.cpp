// The string table (Chinese): read through LoadString, as the dialog does,
// and through its raw blocks of sixteen counted UTF-16 strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WaverModule.h"

namespace {

const WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_NEUTRAL);

struct Entry {
    UINT id;
    const wchar_t *text;
} const kEntries[] = {
    {16009, L"不能插入更多点。"},  // the alert when the point list is full
    {19001, L"取消"},              // the Cancel button
    {19002, L"复位"},              // the Cancel button while Alt is held
};

// The table's block holding string id: block id / 16 + 1, as its entry id % 16.
WORD BlockOf(UINT id) { return (WORD)(id / 16 + 1); }

// The entry of a raw block: sixteen strings, each a 16-bit length and that
// many UTF-16 units.  Returns "(past the block)" when the block is short.
std::wstring BlockEntry(const std::vector<unsigned char> &block, UINT index) {
    size_t at = 0;
    for (UINT i = 0;; ++i) {
        if (at + 2 > block.size())
            return L"(past the block)";
        size_t length = block[at] | block[at + 1] << 8;
        at += 2;
        if (at + 2 * length > block.size())
            return L"(past the block)";
        if (i == index) {
            std::wstring s;
            for (size_t k = 0; k < length; ++k)
                s += (wchar_t)(block[at + 2 * k] | block[at + 2 * k + 1] << 8);
            return s;
        }
        at += 2 * length;
    }
}

TEST(StringTable, LoadStringGivesTheTexts) {
    ASSERT_NE(WaverModule(), nullptr) << "cannot load the built module";
    for (const Entry &e : kEntries) {
        SCOPED_TRACE(e.id);
        wchar_t buffer[64] = {};
        int n = LoadStringW(WaverModule(), e.id, buffer, 64);
        EXPECT_EQ(std::wstring(buffer, n > 0 ? n : 0), e.text);
    }
}

TEST(StringTable, BlocksAreChineseOnlyAndHoldTheExactTexts) {
    for (const Entry &e : kEntries) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(ResourceLanguages(kTypeString, BlockOf(e.id)), std::vector<WORD>{kChinese});
        std::vector<unsigned char> block = ResourceBytes(kTypeString, BlockOf(e.id), kChinese);
        EXPECT_EQ(BlockEntry(block, e.id % 16), e.text);
    }
}

}  // namespace
