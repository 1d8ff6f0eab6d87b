// The About box template (dialog 16000, Chinese), read back as the dialog
// manager reads it: the header, the font and the five static items.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "WaverModule.h"

namespace {

const WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_NEUTRAL);
const WORD kAboutDialogId = 16000;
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
        DWORD low = Word();
        return low | (DWORD)Word() << 16;
    }
    std::wstring String() {
        std::wstring s;
        for (WORD c = Word(); ok_ && c; c = Word())
            s += (wchar_t)c;
        return s;
    }
    NameOrOrdinal NameOrOrd() {
        NameOrOrdinal n;
        WORD first = Word();
        if (first == 0xFFFF) {
            n.isOrdinal = true;
            n.ordinal = Word();
        } else if (first != 0) {
            n.name = (wchar_t)first + String();
        }
        return n;
    }
    void AlignDword() { at_ = (at_ + 3) & ~(size_t)3; }
    size_t at() const { return at_; }

private:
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
    if (d->style & DS_SETFONT) {
        d->pointSize = r.Word();
        d->font = r.String();
    }
    for (WORD i = 0; i < d->itemCount && r.ok(); ++i) {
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
        d->items.push_back(item);
    }
    return r.ok();
}

DialogTemplate AboutTemplate() {
    DialogTemplate d{};
    std::vector<unsigned char> bytes = ResourceBytes(kTypeDialog, kAboutDialogId, kChinese);
    EXPECT_FALSE(bytes.empty()) << "no Chinese dialog " << kAboutDialogId;
    EXPECT_TRUE(ParseTemplate(bytes, &d)) << "the template runs past its resource";
    return d;
}

TEST(AboutTemplate, IsOnlyInChinese) {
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

}  // namespace
