// The text rules both processes apply to bytes from outside.
#include <gtest/gtest.h>

#include "TextRules.h"

namespace {

// Utf8SequenceLength judges the first sequence, IsUtf8 the whole text. Overlong forms are refused
// because they spell a character a second way: C0 AF would decode to 2F, the slash. ED A0 80 would
// be the surrogate D800, and F4 90 80 80 the value 110000, one past the end.
TEST(Utf8Test, SequencesTable) {
    struct Case {
        const char *what;
        std::string bytes;
        size_t length;  // of the first sequence, 0 when it is not well formed
    } cases[] = {
        {"ASCII", "a", 1},
        {"two bytes (é)", "\xc3\xa9", 2},
        {"three bytes (€)", "\xe2\x82\xac", 3},
        {"four bytes (U+1F600)", "\xf0\x9f\x98\x80", 4},
        {"the last code point", "\xf4\x8f\xbf\xbf", 4},
        {"a stray lead byte", "\xff\x80\x80", 0},
        {"a lone continuation byte", "\x80", 0},
        {"overlong two bytes", "\xc0\xaf", 0},
        {"overlong three bytes", "\xe0\x80\x80", 0},
        {"overlong four bytes", "\xf0\x80\x80\x80", 0},
        {"a surrogate", "\xed\xa0\x80", 0},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"cut short", "\xe2\x82", 0},
        {"a continuation byte missing", "\xe2\x41\xac", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf8SequenceLength((const uint8_t *)c.bytes.data(), c.bytes.size()), c.length);
        // Each well-formed row is a single sequence, so its length equals the size exactly when
        // the text is good.
        EXPECT_EQ(IsUtf8(c.bytes), c.length == c.bytes.size());
        // A bad sequence anywhere makes the whole text bad.
        EXPECT_EQ(IsUtf8("ok " + c.bytes + " ok"), c.length == c.bytes.size());
    }
    EXPECT_TRUE(IsUtf8(""));
}

TEST(PngKeywordTest, Table) {
    struct Case {
        const char *what;
        // Latin-1 bytes, not UTF-8, with the limit of 79 counted in bytes. One key is written as
        // two adjacent literals because the letter e would otherwise be read as another digit of
        // the hex escape.
        std::string key;
        bool valid;
    } cases[] = {
        {"a plain word", "Title", true},
        {"inner single spaces", "Creation Time", true},
        {"Latin-1 letters", "Gr\xfc\xdf" "e", true},
        {"79 bytes", std::string(79, 'k'), true},
        {"empty", "", false},
        {"80 bytes", std::string(80, 'k'), false},
        {"a leading space", " Title", false},
        {"a trailing space", "Title ", false},
        {"two spaces", "Creation  Time", false},
        {"a control character", "Ti\ttle", false},
        {"a C1 byte", "Ti\x85tle", false},
        {"a no-break space", "Ti\xa0tle", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsPngKeyword(c.key), c.valid);
    }
}

// Outside text quoted in a message: nothing a terminal takes as a command,
// nothing that is not UTF-8, and no more than the caller's bound.
TEST(ShownTextTest, Table) {
    struct Case {
        const char *what;
        std::string text;
        size_t most;
        std::string shown;
    } cases[] = {
        {"plain UTF-8 stays", "ba\xc3\xb1o.png", (size_t)-1, "ba\xc3\xb1o.png"},
        {"newline, tab and backslash", "a\nb\tc\\d", (size_t)-1, "a\\nb\\tc\\\\d"},
        {"an escape sequence", "\x1b[2J", (size_t)-1, "\\x1b[2J"},
        {"a C1 control", "a\xc2\x9b" "b", (size_t)-1, "a\\xc2\\x9bb"},
        {"a stray byte", "a\xff", (size_t)-1, "a\\xff"},
        {"cut at the bound", "abcdef", 3, "abc..."},
        {"not cut at the bound itself", "abc", 3, "abc"},
        // A character is never cut in two.
        {"cut after a whole character", "a\xc3\xb1" "bc", 2, "a\xc3\xb1..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ShownText(c.text, c.most), c.shown);
    }
}

}  // namespace
