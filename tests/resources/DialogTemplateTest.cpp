// The About box template (dialog 16000) and the settings dialog's (16001),
// both Chinese, read back as the dialog manager reads them: the header, the
// font and the items.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "WaverModule.h"

namespace {

// Decodes raw dialog resources into plain structs and compares their styles, positions, ids and
// texts with literal expectations. ChineseTemplate fetches the bytes and hands them to
// ParseTemplate, which takes the fields off a Reader in the order they are stored; the content
// tests then look only at the resulting DialogTemplate. The position and the failure flag live in
// the Reader, so the order of its calls is the format itself: one read too many or too few shifts
// everything after it. Each content test parses the resource afresh, so no parsed state passes
// between tests.
const WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_NEUTRAL);
const WORD kAboutDialogId = 16000;
const WORD kSettingsDialogId = 16001;
// Ordinals of predefined window classes. A template can store 0xFFFF and one of these in place of
// a class name.
const WORD kButtonClassAtom = 0x0080;
const WORD kStaticClassAtom = 0x0082;

// A name-or-ordinal field of a template: 0xFFFF then an ordinal, or a
// zero-terminated UTF-16 string.
struct NameOrOrdinal {
    bool isOrdinal = false;
    uint16_t ordinal = 0;
    std::wstring name;
};

struct TemplateItem {
    DWORD style, exStyle;
    short x, y, cx, cy;
    WORD id;
    NameOrOrdinal windowClass, text;
    WORD extraBytes;
};

struct DialogTemplate {
    DWORD style, exStyle;
    // The number the header claims. Parsing stops early when the data runs out, so items can hold
    // fewer; the tests that index items check both.
    WORD itemCount;
    short x, y, cx, cy;
    NameOrOrdinal menu, windowClass, title;
    WORD pointSize = 0;
    std::wstring font;
    std::vector<TemplateItem> items;
};

// Reads the template, checking every read against the resource's size.
class Reader {
public:
    explicit Reader(const std::vector<unsigned char> &bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    // Little-endian. A read past the end returns 0, does not move, and clears ok_, which nothing
    // sets again, so ParseTemplate can read a whole item and ask afterwards.
    WORD Word() {
        if (at_ + 2 > bytes_.size()) {
            ok_ = false;
            return 0;
        }
        WORD w = (WORD)(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return w;
    }
    DWORD Dword() {
        // The low word needs a statement of its own: the operands of | may be evaluated in either
        // order, and each Word() moves the position.
        DWORD low = Word();
        return low | (DWORD)Word() << 16;
    }
    std::wstring String() {
        std::wstring s;
        // The terminator is consumed too, which leaves the position on the next field. After a
        // failed read, ok_ ends the loop.
        for (WORD c = Word(); ok_ && c; c = Word())
            s += (wchar_t)c;
        return s;
    }
    NameOrOrdinal NameOrOrd() {
        NameOrOrdinal n;
        WORD first = Word();
        // A first word of 0 is the whole field and leaves an empty, non-ordinal name. A word other
        // than 0 or 0xFFFF is already the first character, so it is put in front of what String
        // reads.
        if (first == 0xFFFF) {
            n.isOrdinal = true;
            n.ordinal = Word();
        } else if (first != 0) {
            n.name = (wchar_t)first + String();
        }
        return n;
    }
    // Rounds up to a multiple of four: 70 becomes 72, and 72 stays. It counts from the start of
    // the resource, not from a memory address.
    void AlignDword() { at_ = (at_ + 3) & ~(size_t)3; }
    size_t at() const { return at_; }

private:
    // Only a reference, so the vector must outlive the reader.
    const std::vector<unsigned char> &bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

bool ParseTemplate(const std::vector<unsigned char> &bytes, DialogTemplate *d) {
    Reader r(bytes);
    d->style = r.Dword();
    d->exStyle = r.Dword();
    d->itemCount = r.Word();
    d->x = (short)r.Word();
    d->y = (short)r.Word();
    d->cx = (short)r.Word();
    d->cy = (short)r.Word();
    d->menu = r.NameOrOrd();
    d->windowClass = r.NameOrOrd();
    d->title = r.NameOrOrd();
    // The point size and typeface are stored only when this bit is set; reading them without it
    // would consume the start of the first item.
    if (d->style & DS_SETFONT) {
        d->pointSize = r.Word();
        d->font = r.String();
    }
    for (WORD i = 0; i < d->itemCount && r.ok(); ++i) {
        // Items start on four-byte boundaries, while the strings before them may end on any even
        // offset.
        r.AlignDword();
        TemplateItem item;
        item.style = r.Dword();
        item.exStyle = r.Dword();
        item.x = (short)r.Word();
        item.y = (short)r.Word();
        item.cx = (short)r.Word();
        item.cy = (short)r.Word();
        item.id = r.Word();
        item.windowClass = r.NameOrOrd();
        item.text = r.NameOrOrd();
        item.extraBytes = r.Word();
        for (WORD b = 0; b < item.extraBytes; b += 2)
            r.Word();
        // An item cut short by the end of the data is still added; only the return value tells.
        d->items.push_back(item);
    }
    return r.ok();
}

DialogTemplate ChineseTemplate(WORD id) {
    DialogTemplate d{};
    std::vector<unsigned char> bytes = ResourceBytes(kTypeDialog, id, kChinese);
    // Non-fatal checks, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. With no resource both checks fail and d keeps its zeros.
    EXPECT_FALSE(bytes.empty()) << "no Chinese dialog " << id;
    EXPECT_TRUE(ParseTemplate(bytes, &d)) << "the template runs past its resource";
    return d;
}

DialogTemplate AboutTemplate() { return ChineseTemplate(kAboutDialogId); }

TEST(AboutTemplate, IsOnlyInChinese) {
    // kChinese is 0x0004, the primary language with a neutral sublanguage. Comparing whole lists
    // also fails on a second language beside it.
    EXPECT_EQ(ResourceLanguages(kTypeDialog, kAboutDialogId), std::vector<WORD>{kChinese});
}

TEST(AboutTemplate, IsACaptionlessModalPopupInMsSansSerif8) {
    DialogTemplate d = AboutTemplate();
    // Exactly these bits: a caption, system menu or border would show a title bar.
    EXPECT_EQ(d.style, (DWORD)(WS_POPUP | DS_MODALFRAME | DS_SETFONT)) << std::hex << d.style;
    EXPECT_EQ(d.exStyle, 0u);
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.cx, 125);
    EXPECT_EQ(d.cy, 92);
    EXPECT_FALSE(d.menu.isOrdinal);
    EXPECT_EQ(d.menu.name, L"");
    EXPECT_FALSE(d.windowClass.isOrdinal);
    EXPECT_EQ(d.windowClass.name, L"") << "the standard dialog class";
    EXPECT_EQ(d.title.name, L"");
    // ParseTemplate fills these two only under DS_SETFONT; otherwise they stay 0 and empty.
    EXPECT_EQ(d.pointSize, 8);
    EXPECT_EQ(d.font, L"MS Sans Serif");
}

TEST(AboutTemplate, HoldsFiveCentredGroupStaticsWithTheTexts) {
    DialogTemplate d = AboutTemplate();
    struct Line {
        short y;
        const wchar_t *text;  // null: the notice line, whose text is ours
    } const lines[] = {
        {10, L"摆动"}, {25, nullptr}, {40, L"3.0.4"}, {60, L"滤镜用于"}, {75, L"执行样条剪辑。"},
    };
    // Fatal, since the loop below indexes both d.items and lines up to 5.
    ASSERT_EQ(d.itemCount, 5);
    ASSERT_EQ(d.items.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        const TemplateItem &item = d.items[i];
        EXPECT_EQ(item.style, (DWORD)(WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER))
            << std::hex << item.style;
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_EQ(item.id, 0xFFFF) << "id -1";
        EXPECT_TRUE(item.windowClass.isOrdinal);
        EXPECT_EQ(item.windowClass.ordinal, kStaticClassAtom);
        // 5 + 115 = 120 leaves the same 5 units free at the right of the 125-unit dialog.
        EXPECT_EQ(item.x, 5);
        EXPECT_EQ(item.y, lines[i].y);
        EXPECT_EQ(item.cx, 115);
        EXPECT_EQ(item.cy, 12);
        EXPECT_FALSE(item.text.isOrdinal);
        if (lines[i].text)
            EXPECT_EQ(item.text.name, lines[i].text);
        else
            EXPECT_FALSE(item.text.name.empty()) << "the notice line is blank";
        EXPECT_EQ(item.extraBytes, 0);
    }
}

TEST(SettingsTemplate, IsOnlyInChinese) {
    EXPECT_EQ(ResourceLanguages(kTypeDialog, kSettingsDialogId), std::vector<WORD>{kChinese});
}

TEST(SettingsTemplate, IsAModalPopupWithCaptionAndSystemMenu) {
    DialogTemplate d = ChineseTemplate(kSettingsDialogId);
    EXPECT_EQ(d.style, (DWORD)(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT))
        << std::hex << d.style;
    EXPECT_EQ(d.exStyle, 0u);
    EXPECT_EQ(d.x, 92);
    EXPECT_EQ(d.y, 28);
    EXPECT_EQ(d.cx, 205);
    EXPECT_EQ(d.cy, 160);
    EXPECT_EQ(d.menu.name, L"");
    EXPECT_FALSE(d.windowClass.isOrdinal);
    EXPECT_EQ(d.windowClass.name, L"") << "the standard dialog class";
    EXPECT_EQ(d.title.name, L"摆动设置");
    EXPECT_EQ(d.pointSize, 8);
    EXPECT_EQ(d.font, L"MS Sans Serif");
}

// The items in template order, which is also the tab and group order: the
// grid, the edge-mode group with its two radio buttons (not automatic), the
// three push buttons, the preview and its black frame.
TEST(SettingsTemplate, HoldsTheControlsInOrder) {
    DialogTemplate d = ChineseTemplate(kSettingsDialogId);
    const DWORD base = WS_CHILD | WS_VISIBLE;
    // A group runs from one WS_GROUP item to the next: 101 opens one, 102 joins it, and button 1
    // opens another, so the arrow keys move between just the two radio buttons.
    struct Control {
        WORD id;
        WORD classAtom;
        DWORD style;
        const wchar_t *text;
        short x, y, cx, cy;
    } const controls[] = {
        {110, kStaticClassAtom, base | SS_CENTER | WS_GROUP, L"", 5, 60, 94, 94},
        {100, kButtonClassAtom, base | BS_GROUPBOX, L"未知区域:", 15, 10, 99, 42},
        {101, kButtonClassAtom, base | BS_RADIOBUTTON | WS_TABSTOP | WS_GROUP, L"回转(&W)", 23, 22,
         76, 10},
        {102, kButtonClassAtom, base | BS_RADIOBUTTON, L"重复边缘象素(&R)", 23, 34, 76, 10},
        {1, kButtonClassAtom, base | BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, L"确定", 140, 6, 50,
         14},
        {2, kButtonClassAtom, base | BS_PUSHBUTTON | WS_TABSTOP, L"取消", 140, 24, 50, 14},
        {111, kButtonClassAtom, base | BS_PUSHBUTTON | WS_TABSTOP, L"默认(&D)", 140, 42, 50, 14},
        {112, kStaticClassAtom, base | SS_CENTER | WS_GROUP, L"", 107, 62, 90, 90},
        {0xFFFF, kStaticClassAtom, base | SS_BLACKFRAME, L"", 105, 60, 94, 94},
    };
    const size_t n = sizeof controls / sizeof controls[0];
    ASSERT_EQ(d.itemCount, n);
    ASSERT_EQ(d.items.size(), n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        const TemplateItem &item = d.items[i];
        const Control &c = controls[i];
        EXPECT_EQ(item.id, c.id);
        EXPECT_TRUE(item.windowClass.isOrdinal);
        EXPECT_EQ(item.windowClass.ordinal, c.classAtom);
        // Neither border nor notify style on the statics: mouse input over
        // them goes to the dialog.
        EXPECT_EQ(item.style, c.style) << std::hex << item.style;
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_FALSE(item.text.isOrdinal);
        EXPECT_EQ(item.text.name, c.text);
        // The preview at 107, 62 sized 90 x 90 sits 2 units inside its frame at 105, 60 sized 94 x
        // 94, on all four sides.
        EXPECT_EQ(item.x, c.x);
        EXPECT_EQ(item.y, c.y);
        EXPECT_EQ(item.cx, c.cx);
        EXPECT_EQ(item.cy, c.cy);
        EXPECT_EQ(item.extraBytes, 0);
    }
}

}  // namespace
